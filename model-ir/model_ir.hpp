// ModelIR: the system's description of a model file, read from its header and metadata alone.
//
// `parse_model` is the subsystem's entry point: it picks the reader by the file extension
// ("gguf" or "onnx", any letter case) and returns that reader's result or error unchanged.
// The earlier edition fills `format`, `param_count`, `architecture`, `context_length` and
// `layer_count` only; every other field stays absent there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/edition.hpp"
#include "core/enums.hpp"
#include "core/error.hpp"
#include "core/records.hpp"

namespace quenrith::model_ir {

// The record itself lives in core, since every subsystem passes it around inside ModelInfo.
using ModelIR = core::ModelIR;

core::Result<ModelIR> parse_model(const std::filesystem::path& path, const core::Edition& edition);

// The model read by the reader of `format`, whatever the file's name, with that reader's result
// or error unchanged; a file that begins with the GGUF magic is refused as ONNX:
// "{path} is a GGUF file (it begins with 'GGUF'), not ONNX". ONNX files have no magic of their own.
core::Result<ModelIR> parse_model_as(const std::filesystem::path& path, core::ModelFormat format,
                                     const core::Edition& edition);

// Fills `flops_per_token` (2 per parameter) and `memory_footprint_mb` (2 bytes per parameter,
// MiB) from `param_count`; leaves both absent without it.
void derive_parameter_figures(ModelIR& model);

// The part of the final file name after its last ".", lower-cased (ASCII only); empty when the
// name has no "." or only a leading one, or when the extension is not valid UTF-8.
std::string lowercase_extension(const std::filesystem::path& path);

}  // namespace quenrith::model_ir
