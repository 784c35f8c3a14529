#include "bindings/optimize_steps.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace quenrith::bindings {
namespace {

// A path read component by component: repeated separators and inner "." components vanish,
// as they do for the file name and parent of a path in most path libraries.
struct Components {
  bool rooted = false;
  std::vector<std::string> parts;  // "." appears only as a leading component
};

Components split(const std::string& text) {
  Components components;
  components.rooted = !text.empty() && text.front() == '/';
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    std::string part = text.substr(start, end - start);
    const bool leading = components.parts.empty() && !components.rooted && start == 0;
    if (!part.empty() && (part != "." || leading)) components.parts.push_back(std::move(part));
    start = end + 1;
  }
  return components;
}

// The name without its final extension; a name whose only dot leads keeps its whole text.
std::string stem_of(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::expected<core::ModelFormat, std::string> parse_model_format(std::string_view format) {
  std::string lowered(format);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "onnx") return core::ModelFormat::ONNX;
  if (lowered == "gguf") return core::ModelFormat::GGUF;
  return std::unexpected(fmt::format("unknown model format '{}'; expected 'onnx' or 'gguf'", lowered));
}

core::ModelInfo model_info(const std::filesystem::path& model_path, core::ModelFormat format,
                           const core::Result<model_ir::ModelIR>& inspection) {
  core::ModelInfo info;
  info.path = model_path;
  info.format = format;
  if (!inspection) return info;
  info.param_count = inspection->param_count;
  info.hidden_size = inspection->hidden_size;
  info.attention_head_count = inspection->attention_head_count;
  info.attention_head_count_kv = inspection->attention_head_count_kv;
  info.feed_forward_length = inspection->feed_forward_length;
  info.kv_cache_size_mb = inspection->kv_cache_size_mb;
  info.memory_footprint_mb = inspection->memory_footprint_mb;
  info.flops_per_token = inspection->flops_per_token;
  return info;
}

std::filesystem::path derive_output_path(const std::filesystem::path& input,
                                         const std::optional<std::string>& output_path) {
  if (output_path) return std::filesystem::path(*output_path);

  const Components components = split(input.string());
  // The root directory, or an empty path, has neither a name nor a parent.
  if (components.parts.empty()) return "model-optimized.gguf";
  const std::string_view last = components.parts.back();
  const bool named = last != "." && last != "..";
  const std::string file_name =
      fmt::format("{}-optimized.gguf", named ? core::lossy_utf8(stem_of(std::string(last))) : std::string("model"));

  std::string parent = components.rooted ? "/" : "";
  for (std::size_t i = 0; i + 1 < components.parts.size(); ++i) {
    if (i > 0) parent += '/';
    parent += components.parts[i];
  }
  if (parent.empty()) return file_name;
  return std::filesystem::path(parent) / file_name;
}

}  // namespace quenrith::bindings
