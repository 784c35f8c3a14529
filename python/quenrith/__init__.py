"""Quenrith: find the fastest way to run a GGUF or ONNX language model on this machine."""

from ._quenrith import HardwareProfile, OptimizationResult, analyze_model, profile_hardware

__all__ = ["HardwareProfile", "OptimizationResult", "profile_hardware", "analyze_model"]
