/*
 * Routes a model path to the GGUF or ONNX reader, by the file name's extension or by a format the
 * caller names, and derives two figures from a parameter count. What the readers return passes
 * through unchanged. Only an unrecognised extension, or GGUF content named as ONNX, is refused
 * here.
 */
#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "model-ir/gguf_reader.hpp"
#include "model-ir/model_ir.hpp"
#include "model-ir/onnx_reader.hpp"
#include "platform/file_read.hpp"

namespace quenrith::model_ir {

std::string lowercase_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  // A dot at the start of the name marks no extension: ".gguf" gives "", while ".x.onnx" has its
  // last dot at index 2 and gives "onnx".
  if (dot == std::string::npos || dot == 0) return {};
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!core::is_valid_utf8(extension)) return {};
  return core::ascii_lower(extension);
}

core::Result<ModelIR> parse_model(const std::filesystem::path& path, const core::Edition& edition) {
  const std::string extension = lowercase_extension(path);
  if (extension == "gguf") return parse_gguf(path, edition);
  if (extension == "onnx") return parse_onnx(path, edition);
  return core::fail(
      fmt::format("unrecognised model file extension '.{}'; expected '.gguf' or '.onnx'", extension));
}

core::Result<ModelIR> parse_model_as(const std::filesystem::path& path, core::ModelFormat format,
                                     const core::Edition& edition) {
  if (format == core::ModelFormat::GGUF) return parse_gguf(path, edition);
  // The ONNX decoder would fail on a GGUF file too, but with a wire-level message that hides
  // the plain mistake.
  if (auto start = platform::read_file_start(path, 4); start && *start == "GGUF") {
    return core::fail(fmt::format("{} is a GGUF file (it begins with 'GGUF'), not ONNX", core::display_path(path)));
  }
  // Also reached when the first bytes can't be read, so a complaint about such a file comes from
  // parse_onnx.
  return parse_onnx(path, edition);
}

void derive_parameter_figures(ModelIR& model) {
  // Without a count both figures keep whatever they held.
  if (!model.param_count) return;
  const auto parameters = static_cast<double>(*model.param_count);
  model.flops_per_token = 2.0 * parameters;
  model.memory_footprint_mb = (2.0 * parameters) * 0x1p-20;
}

}  // namespace quenrith::model_ir
