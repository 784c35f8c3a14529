/*
 * Runs a whole-grid search from start to finish and returns either the chosen configuration or one
 * error. Data flows one way: the grid becomes benchmark outcomes, the outcomes may have failures
 * replaced by estimates, and selection picks from what remains. The outcome list is moved from
 * step to step, so each step owns it in turn.
 */
#include "optimizer/staged/whole_grid_pipeline.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/edition.hpp"
#include "optimizer/staged/whole_grid_search.hpp"
#include "optimizer/staged/selector.hpp"

namespace quenrith::optimizer {

core::Result<core::OptimizationResult> run_whole_grid(const core::ModelInfo& model,
                                                                const core::HardwareProfile& hw,
                                                                std::optional<double> max_latency_ms,
                                                                const core::Edition& edition, core::LineSink& sink,
                                                                const BenchmarkJob& job) {
  const std::vector<core::RuntimeConfig> candidates = whole_grid_candidates(hw, model);
  if (candidates.empty()) {
    return core::fail("no candidate configurations generated for this hardware / model combination");
  }
  std::vector<BenchmarkOutcome> outcomes = run_benchmarks(candidates, model, hw, job);
  // Must come before the estimates: once a failed outcome is replaced by an estimate, its reason
  // can no longer be read from the list.
  const std::vector<std::string> reasons = failure_reasons(outcomes);
  outcomes = apply_llamacpp_estimates(std::move(outcomes), model, hw, kWholeGridLlamaCppStandIn, edition, sink);
  if (auto best = select_best(std::move(outcomes), hw, max_latency_ms, sink, edition)) return *best;
  // Reasons take precedence: if one candidate failed and another ran but was too slow, the caller
  // gets the failure text, not the latency message.
  if (!reasons.empty()) {
    return core::fail(fmt::format(
        "no compatible runtimes found \u2014 install the required binaries and retry.\nFailure reasons: {}",
        fmt::join(reasons, "; ")));
  }
  return core::fail(no_qualifying_result_error(max_latency_ms));
}

core::Result<core::OptimizationResult> run_whole_grid(const core::ModelInfo& model,
                                                                const core::HardwareProfile& hw,
                                                                std::optional<double> max_latency_ms,
                                                                const core::Edition& edition, core::LineSink& sink) {
  return run_whole_grid(model, hw, max_latency_ms, edition, sink, registry_benchmark_job(edition));
}

}  // namespace quenrith::optimizer
