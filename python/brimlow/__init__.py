"""Brimlow: find the fastest way to run a GGUF or ONNX language model on this machine."""

from ._brimlow import (
    HardwareProfile,
    OptimizationResult,
    analyze_model,
    convert_gguf_to_onnx,
    convert_onnx_to_gguf,
    export_ollama,
    optimize,
    profile_hardware,
)

__all__ = [
    "HardwareProfile",
    "OptimizationResult",
    "profile_hardware",
    "optimize",
    "export_ollama",
    "analyze_model",
    "convert_gguf_to_onnx",
    "convert_onnx_to_gguf",
]
