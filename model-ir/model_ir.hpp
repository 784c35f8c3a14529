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

namespace quenrith::model_ir {

struct ModelIR {
  core::ModelFormat format = core::ModelFormat::GGUF;
  std::optional<std::uint64_t> param_count;
  std::optional<std::string> architecture;
  std::optional<std::uint32_t> context_length;
  std::optional<std::uint32_t> layer_count;
  std::optional<std::uint32_t> hidden_size;
  std::optional<std::uint32_t> attention_head_count;
  std::optional<std::uint32_t> attention_head_count_kv;
  std::optional<std::uint64_t> feed_forward_length;
  std::optional<double> kv_cache_size_mb;
  std::optional<double> memory_footprint_mb;
  std::optional<double> flops_per_token;
};

core::Result<ModelIR> parse_model(const std::filesystem::path& path, const core::Edition& edition);

// Fills `flops_per_token` (2 per parameter) and `memory_footprint_mb` (2 bytes per parameter,
// MiB) from `param_count`; leaves both absent without it.
void derive_parameter_figures(ModelIR& model);

// The part of the final file name after its last ".", lower-cased (ASCII only); empty when the
// name has no "." or only a leading one, or when the extension is not valid UTF-8.
std::string lowercase_extension(const std::filesystem::path& path);

}  // namespace quenrith::model_ir
