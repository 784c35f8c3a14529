// The steps of `optimize` that need no interpreter: the format word, the model figures handed to
// the optimiser, and where the re-quantised model goes. Pure functions.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/enums.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "model-ir/model_ir.hpp"

namespace quenrith::bindings {

// "onnx" or "gguf" in any ASCII letter case; otherwise the error text
// "unknown model format '{lower-cased}'; expected 'onnx' or 'gguf'".
std::expected<core::ModelFormat, std::string> parse_model_format(std::string_view format);

// The caller's path and format, with the inspection's figures when it succeeded and none after a
// failed inspection (architecture, context length and depth are not the optimiser's concern).
core::ModelInfo model_info(const std::filesystem::path& model_path, core::ModelFormat format,
                           const core::Result<model_ir::ModelIR>& inspection);

// `output_path` unchanged when given; else "{stem}-optimized.gguf" beside the input (in the
// working directory for a bare file name), the stem being the last component without its final
// extension (a leading dot starts none) or "model" when there is no last component (the root,
// or a path ending in ".."), in its display form.
std::filesystem::path derive_output_path(const std::filesystem::path& input,
                                         const std::optional<std::string>& output_path);

}  // namespace quenrith::bindings
