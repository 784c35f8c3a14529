"""Quenrith: find the fastest way to run a GGUF or ONNX language model on this machine."""

from ._quenrith import analyze_model

__all__ = ["analyze_model"]
