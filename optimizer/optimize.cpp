/*
 * Carries a request from its model file to a chosen configuration and a re-quantised copy. The
 * format, the model and the GPU name are settled first, so a bad one returns its error before
 * run_pipeline starts its search. After the search a stop request is looked at before the
 * pipeline's own error, and a failed re-quantisation costs only the output path.
 */
#include "optimizer/optimize.hpp"

#include <fmt/format.h>

#include "export/requantize.hpp"
#include "hardware/profile.hpp"
#include "optimizer/staged/whole_grid_pipeline.hpp"
#include "optimizer/staged/pipeline.hpp"
#include "platform/stop.hpp"

namespace quenrith::optimizer {
namespace {

core::Result<core::OptimizationResult> run_pipeline(const core::ModelInfo& model, const core::HardwareProfile& hw,
                                                    const OptimizeRequest& request, const core::Edition& edition,
                                                    core::LineSink& sink) {
  switch (edition.pipeline) {
    case core::OptimizationPipeline::Staged:
      // The cache needs the consent of both the edition and the request. The whole-grid pipeline
      // is not passed use_cache at all.
      return run_optimization(model, hw, request.max_latency_ms, edition.result_cache && request.use_cache, edition,
                              sink);
    case core::OptimizationPipeline::WholeGrid:
      return run_whole_grid(model, hw, request.max_latency_ms, edition, sink);
  }
  // Reached only by a value that has no case above.
  return core::fail("unknown optimisation pipeline");
}

}  // namespace

core::Result<OptimizeOutcome> optimize(const OptimizeRequest& request, const core::Edition& edition, core::LineSink& sink) {
  const auto format = model_format_of(request.model_path, request.format);
  if (!format) return core::fail(format.error());
  const auto read = read_model(request.model_path, *format, edition);
  if (!read) return core::fail(read.error());
  const core::ModelInfo& model = *read;

  const auto hw = with_named_gpu(hardware::profile(edition), request.gpu);
  if (!hw) return core::fail(hw.error());

  auto chosen = run_pipeline(model, *hw, request, edition, sink);
  // Stopped, the pipeline ends with whatever its killed tools left; none of it is an answer.
  if (platform::stop_requested()) return platform::interrupted();
  if (!chosen) return core::fail(chosen.error());

  // Copied, not moved, because chosen's configuration is read again for the quantisation.
  OptimizeOutcome outcome{*chosen, derive_output_path(request.model_path, request.output_path)};
  if (auto quantized =
          exporter::quantize_gguf(request.model_path, *outcome.output_path, chosen->config.quantization, edition);
      !quantized) {
    if (edition.quantization_warning) {
      sink.line(fmt::format("{}Warning: quantization failed: {}", edition.log_prefix(), quantized.error().chain_text()));
    }
    // Withdrawn, so that the caller is not handed a path whose quantisation failed.
    outcome.output_path.reset();
  }
  return outcome;
}

}  // namespace quenrith::optimizer
