// The GGUF file an Ollama bundle is built from, converting an ONNX model when needed.
//
// `resolve_gguf` returns the model path itself unless its extension is exactly "onnx" (lower
// case); such a model is converted by llama.cpp's `convert_hf_to_gguf.py`, found on PATH and
// run as `python3 SCRIPT MODEL --outfile DIR/model.gguf` with every stream inherited, so its
// progress reaches the caller's terminal. There is no time limit. Nothing checks that a
// non-ONNX model really is GGUF, nor that the conversion wrote its file.
//
// Messages: no script on PATH -> "ONNX-to-GGUF conversion requires llama.cpp's
// convert_hf_to_gguf.py on PATH"; python3 not startable -> the operating system's text alone;
// any ending but exit status 0 -> "convert_hf_to_gguf.py failed with exit code Some(n)" (None for
// a signal). A partly written model.gguf is left in place.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace quenrith::exporter {

core::Result<std::filesystem::path> resolve_gguf(const std::filesystem::path& model_path,
                                                 const std::filesystem::path& output_dir);

// Converts the ONNX model into `output_dir`/model.gguf and returns that path.
core::Result<std::filesystem::path> convert_onnx_to_gguf(const std::filesystem::path& model_path,
                                                         const std::filesystem::path& output_dir);

}  // namespace quenrith::exporter
