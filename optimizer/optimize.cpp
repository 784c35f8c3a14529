#include "optimizer/optimize.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "export/requantize.hpp"
#include "hardware/gpu/gpu_table.hpp"
#include "hardware/profile.hpp"
#include "model-ir/model_ir.hpp"
#include "optimizer/earlier_pipeline.hpp"
#include "optimizer/pipeline.hpp"
#include "platform/file_read.hpp"
#include "platform/stop.hpp"

namespace quenrith::optimizer {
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

core::Result<core::OptimizationResult> run_pipeline(const core::ModelInfo& model, const core::HardwareProfile& hw,
                                                    const OptimizeRequest& request, const core::Edition& edition,
                                                    LineSink& sink) {
  switch (edition.pipeline) {
    case core::OptimizationPipeline::Staged:
      return run_optimization(model, hw, request.max_latency_ms, edition.result_cache && request.use_cache, edition,
                              sink);
    case core::OptimizationPipeline::WholeGrid:
      return run_optimization_earlier(model, hw, request.max_latency_ms, edition, sink);
  }
  return core::fail("unknown optimisation pipeline");
}

}  // namespace

core::Result<OptimizeOutcome> optimize(const OptimizeRequest& request, const core::Edition& edition, LineSink& sink) {
  const auto format = model_format_of(request.model_path, request.format);
  if (!format) return std::unexpected(format.error());
  const auto read = read_model(request.model_path, *format, edition);
  if (!read) return std::unexpected(read.error());
  const core::ModelInfo& model = *read;

  core::HardwareProfile hw = hardware::profile(edition);
  if (request.gpu) {
    auto gpu = hardware::lookup_gpu_name(*request.gpu);
    if (!gpu) return std::unexpected(gpu.error());
    hw.gpu = std::move(*gpu);
  }

  auto chosen = run_pipeline(model, hw, request, edition, sink);
  // Stopped, the pipeline ends with whatever its killed tools left; none of it is an answer.
  if (platform::stop_requested()) return core::fail(std::string(platform::kInterruptedMessage));
  if (!chosen) return std::unexpected(chosen.error());

  OptimizeOutcome outcome{*chosen, derive_output_path(request.model_path, request.output_path)};
  if (auto quantized =
          exporter::quantize_gguf(request.model_path, *outcome.output_path, chosen->config.quantization, edition);
      !quantized) {
    if (edition.quantization_warning) {
      sink.line(fmt::format("{}Warning: quantization failed: {}", edition.log_prefix(), quantized.error().chain_text()));
    }
    outcome.output_path.reset();
  }
  return outcome;
}

core::Result<core::ModelInfo> read_model(const std::filesystem::path& model_path, core::ModelFormat format,
                                        const core::Edition& edition) {
  // A model that is not there is the caller's mistake, not a model without figures: nothing runs.
  if (auto readable = platform::open_for_reading(model_path); !readable) {
    return core::fail(readable.error().context(fmt::format("cannot open model file '{}'", core::display_path(model_path))));
  }
  return model_info(model_path, format, model_ir::parse_model(model_path, edition));
}

core::Result<core::ModelFormat> model_format_of(const std::filesystem::path& model_path,
                                                const std::optional<std::string>& format) {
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
  if (inspection) info.ir = *inspection;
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

}  // namespace quenrith::optimizer
