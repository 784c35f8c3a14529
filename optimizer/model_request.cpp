/*
 * Turns what a caller asked for into what a job works on. model_format_of and parse_model_format
 * settle the format; read_model and read_model_as_given take one, check that the file opens and
 * have it inspected, and both build their answer with model_info. They differ when the inspection
 * fails: the first still gives a ModelInfo, the second an error. derive_output_path works on the
 * path's text alone, through split and stem_of.
 */
#include "optimizer/model_request.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "hardware/gpu/gpu_table.hpp"
#include "model-ir/model_ir.hpp"
#include "platform/file_read.hpp"

namespace quenrith::optimizer {
namespace {

// A path read component by component: repeated separators and inner "." components vanish,
// as they do for the file name and parent of a path in most path libraries.
struct Components {
  bool rooted = false;
  std::vector<std::string> parts;  // "." appears only as a leading component
};

// "a//b/./c" gives a, b, c and "./a" gives ".", a; a ".." is kept as a component, not resolved.
Components split(const std::string& text) {
  Components components;
  components.rooted = !text.empty() && text.front() == '/';
  std::size_t start = 0;
  // Runs once more when start equals the size, after a trailing slash or for empty text; that part
  // is empty and is dropped.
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
  // Only the final extension goes: "a.q4.gguf" gives "a.q4".
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

core::Result<core::ModelInfo> read_model(const std::filesystem::path& model_path, core::ModelFormat format,
                                        const core::Edition& edition) {
  // A model that is not there is the caller's mistake, not a model without figures: nothing runs.
  if (auto readable = platform::open_for_reading(model_path); !readable) {
    return core::fail(readable.error().context(fmt::format("cannot open model file '{}'", core::display_path(model_path))));
  }
  return model_info(model_path, format, model_ir::parse_model(model_path, edition));
}

core::Result<core::ModelInfo> read_model_as_given(const std::filesystem::path& model_path, core::ModelFormat format,
                                                  const core::Edition& edition) {
  // Opening first gives the same error as read_model for a file that cannot be opened, before the
  // parser sees it.
  if (auto readable = platform::open_for_reading(model_path); !readable) {
    return core::fail(readable.error().context(fmt::format("cannot open model file '{}'", core::display_path(model_path))));
  }
  auto inspection = model_ir::parse_model_as(model_path, format, edition);
  if (!inspection) return core::fail(inspection.error());
  return model_info(model_path, format, inspection);
}

core::Result<core::ModelFormat> model_format_of(const std::filesystem::path& model_path,
                                                const std::optional<std::string>& format) {
  // A given word wins over the file name, and an unknown one fails here instead of falling back to
  // the extension.
  if (format) return parse_model_format(*format);
  const std::string extension = model_ir::lowercase_extension(model_path);
  if (extension == "gguf" || extension == "onnx") return parse_model_format(extension);
  return core::fail(fmt::format("cannot tell the format of {} from its name; pass format='gguf' or format='onnx'",
                                core::display_path(model_path)));
}

core::Result<core::ModelFormat> parse_model_format(std::string_view format) {
  const std::string lowered = core::ascii_lower(format);
  if (lowered == "onnx") return core::ModelFormat::ONNX;
  if (lowered == "gguf") return core::ModelFormat::GGUF;
  return core::fail(fmt::format("unknown model format '{}'; expected 'onnx' or 'gguf'", lowered));
}

core::ModelInfo model_info(const std::filesystem::path& model_path, core::ModelFormat format,
                           const core::Result<core::ModelIR>& inspection) {
  core::ModelInfo info;
  info.path = model_path;
  info.format = format;
  // A failed inspection is not an error here: info.ir just keeps its default.
  if (inspection) info.ir = *inspection;
  return info;
}

// "models/a.gguf" gives "models/a-optimized.gguf", "/a.gguf" gives "/a-optimized.gguf", and
// "/m/.." gives "/m/model-optimized.gguf" because ".." is no name to take a stem from.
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
    // No slash goes before the first component: a rooted path already starts with one, and a
    // relative path must not gain one.
    if (i > 0) parent += '/';
    parent += components.parts[i];
  }
  if (parent.empty()) return file_name;
  return std::filesystem::path(parent) / file_name;
}

core::Result<core::HardwareProfile> with_named_gpu(core::HardwareProfile hw, const std::optional<std::string>& gpu) {
  if (!gpu) return hw;
  // hw was taken by value, so only this copy changes, and only its gpu. A name the lookup does not
  // know is an error; the detected GPU is not used in its place.
  auto named = hardware::lookup_gpu_name(*gpu);
  if (!named) return core::fail(named.error());
  hw.gpu = std::move(*named);
  return hw;
}

}  // namespace quenrith::optimizer
