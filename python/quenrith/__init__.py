"""Quenrith: find the fastest way to run a GGUF or ONNX language model on this machine."""

from ._quenrith import (
    HardwareProfile,
    MeasureReport,
    OptimizationResult,
    analyze_model,
    convert_gguf_to_onnx,
    convert_onnx_to_gguf,
    export_ollama,
    measure,
    optimize,
    plan,
    profile_hardware,
    quality,
)

__all__ = [
    "HardwareProfile",
    "OptimizationResult",
    "MeasureReport",
    "profile_hardware",
    "optimize",
    "measure",
    "plan",
    "quality",
    "export_ollama",
    "analyze_model",
    "convert_gguf_to_onnx",
    "convert_onnx_to_gguf",
]
