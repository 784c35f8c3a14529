/*
 * Turns a model and a machine into one chosen configuration by trying the cheapest source first:
 * the stored result, then a search over estimates, then real benchmarks of a candidate grid. Each
 * step runs when the one before gave nothing usable or broke the latency ceiling. Failure reasons
 * from the search are kept along the way, because the final error combines them with those of the
 * benchmarks. Freshly found winners pass through `store`, while a cache hit is returned without
 * being written again.
 */
#include "optimizer/staged/pipeline.hpp"

#include <set>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/edition.hpp"
#include "core/runtime_error.hpp"
#include "core/text_format.hpp"
#include "optimizer/staged/bayes.hpp"
#include "optimizer/result_cache.hpp"
#include "optimizer/staged/estimate.hpp"
#include "optimizer/staged/candidate_grid.hpp"
#include "optimizer/staged/selector.hpp"
#include "platform/stop.hpp"

namespace quenrith::optimizer {
namespace {

// A GPU that reports no memory prints as VRAM=0MB, and "none" is kept for a machine without a GPU.
std::string stage_one_line(const HardwareSummary& summary) {
  return fmt::format("[Stage 1/4] Hardware: {} cores, GPU={}, VRAM={}, RAM={}MB", summary.core_count,
                     summary.has_gpu ? "yes" : "no",
                     summary.gpu_vram_mib ? fmt::format("{}MB", *summary.gpu_vram_mib) : std::string("none"),
                     summary.ram_available_mib);
}

// Parameters are shown in billions, so 7'000'000'000 reads 7.0B. Both figures can be absent, and
// the FP16 size has to be checked through its flag because its default of 0.0 would otherwise
// print as a real size.
std::string stage_two_line(const WorkloadProfile& profile) {
  const std::string params = profile.param_count
                                 ? core::format_fixed(static_cast<double>(*profile.param_count) / 1e9, 1) + "B"
                                 : std::string("unknown");
  const std::string fp16 =
      profile.fp16_size_known ? core::format_fixed(profile.fp16_size_mb, 0) + "MB" : std::string("unknown");
  return fmt::format("[Stage 2/4] Model: workload={}, params={}, FP16={}", core::to_text(profile.workload), params,
                     fp16);
}

// An empty list prints as [], and the caller emits that line before it fails for lack of runtimes.
std::string stage_three_line(const std::vector<core::RuntimeKind>& runtimes) {
  std::vector<std::string_view> names;
  for (core::RuntimeKind runtime : runtimes) names.push_back(core::to_text(runtime));
  return fmt::format("[Stage 3/4] Preselected runtimes: [{}]", fmt::join(names, ", "));
}

void store(const core::HardwareProfile& hw, const core::ModelInfo& model, const core::OptimizationResult& result,
           bool use_cache, const core::Edition& edition, core::LineSink& sink) {
  // A call being stopped has seen its tools killed: its result says nothing about the model.
  if (!use_cache || platform::stop_requested()) return;
  // A failed write costs just a warning: the result is already found, and the caller returns it
  // regardless.
  if (auto stored = cache_store(hw, model, result); !stored) {
    sink.line(fmt::format("{}Warning: could not write cache: {}", edition.log_prefix(), stored.error().message()));
  }
}

}  // namespace

core::Result<core::OptimizationResult> benchmark_candidates(const std::vector<core::RuntimeConfig>& candidates,
                                                            const core::ModelInfo& model,
                                                            const core::HardwareProfile& hw,
                                                            std::optional<double> max_latency_ms,
                                                            const core::Edition& edition, const BenchmarkJob& job,
                                                            core::LineSink& sink) {
  std::vector<BenchmarkOutcome> outcomes = run_benchmarks(candidates, model, hw, job);
  // Diagnosed as the outcomes came back, before any estimate stands in for a failure.
  const std::vector<std::string> reasons = failure_reasons(outcomes);
  const std::vector<std::string> missing = missing_programs(outcomes);
  // A LlamaCpp outcome can still carry NotInstalled after this call, when another LlamaCpp outcome
  // succeeded or failed differently. The loop below then drops it like that of any other absent
  // program.
  outcomes = apply_llamacpp_estimates(std::move(outcomes), model, hw, kLlamaCppStandIn, edition, sink);

  // The set gives one line per program, in alphabetical order, however many configurations needed
  // it.
  std::set<std::string> skipped;
  std::vector<BenchmarkOutcome> remaining;
  for (BenchmarkOutcome& outcome : outcomes) {
    if (!outcome.result) {
      // Only absent programs are filtered out here. Other failures stay in the list and go on to
      // `select_best`. The name is copied into the set, as `absent` points into the outcome's own
      // error.
      if (const auto* absent = core::find_in_chain<core::NotInstalled>(outcome.result.error())) {
        skipped.insert(absent->binary);
        continue;
      }
    }
    remaining.push_back(std::move(outcome));
  }
  for (const std::string& program : skipped) {
    sink.line(fmt::format("{}{} not found \u2014 skipping configs that require it", edition.log_prefix(), program));
  }

  // The list may be empty by now if every outcome was skipped. The error then still has its
  // explanation, since `reasons` and `missing` were taken before outcomes were replaced, dropped
  // or moved.
  if (auto best = select_best(std::move(remaining), hw, max_latency_ms, sink, edition)) return *best;
  return core::fail(no_result_error(reasons, missing, max_latency_ms));
}

core::Result<core::OptimizationResult> run_optimization(const core::ModelInfo& model, const core::HardwareProfile& hw,
                                                        std::optional<double> max_latency_ms, bool use_cache,
                                                        const core::Edition& edition, core::LineSink& sink,
                                                        const BenchmarkJob& job) {
  if (use_cache) {
    // A stored result answers only a call whose ceiling it meets; otherwise the search runs and
    // its result replaces the entry.
    auto hit = cache_lookup(hw, model);
    // A stored latency of 80 ms is discarded under a ceiling of 50, and one of exactly 50 is
    // accepted. Writing the test as a negated <= makes a NaN latency count as a miss too.
    if (hit && max_latency_ms && !(hit->metrics.latency_ms <= *max_latency_ms)) hit.reset();
    if (hit) {
      sink.line(fmt::format("{}Cache hit \u2014 returning stored result (use --no-cache to force re-run)",
                            edition.log_prefix()));
      return *hit;
    }
  }

  const HardwareSummary summary = hardware_summary(hw);
  sink.line(stage_one_line(summary));
  // Needs the summary first, because the KV pressure limit is taken from its VRAM or free RAM.
  const WorkloadProfile profile = workload_profile(model, summary);
  sink.line(stage_two_line(profile));
  std::vector<core::RuntimeKind> runtimes = preselect_runtimes(summary, profile, model.format, sink);
  sink.line(stage_three_line(runtimes));
  if (runtimes.empty()) return core::fail("no compatible runtimes available for this model format and hardware");

  // `runtimes` is moved away here, so the stage line and the empty check have to come before.
  const SearchOutcome search = bayesian_search(build_search_space(std::move(runtimes), model, summary), model, hw, sink);
  if (search.best) {
    const double latency = search.best->metrics.latency_ms;
    // A latency equal to the ceiling is accepted, as for a cached entry. Without a ceiling the
    // search's best is final and no program is started.
    if (!max_latency_ms || !(latency > *max_latency_ms)) {
      store(hw, model, *search.best, use_cache, edition, sink);
      return *search.best;
    }
    sink.line(fmt::format("[Bayes final] Best config latency {}ms exceeds limit {}ms \u2014 falling back to cartesian search",
                          core::format_fixed(latency, 1), core::format_fixed(*max_latency_ms, 1)));
  }
  // Many evaluations can fail for the same reason, so duplicates are removed and the rest sorted.
  // The same list serves the progress line and the final error.
  const std::set<std::string> sorted(search.failure_reasons.begin(), search.failure_reasons.end());
  const std::vector<std::string> bayes_reasons(sorted.begin(), sorted.end());
  sink.line(fmt::format(
      "[Bayes final] No successful evaluations \u2014 falling back to cartesian search. Failure reasons: {}",
      bayes_reasons.empty() ? std::string("none recorded") : fmt::format("{}", fmt::join(bayes_reasons, "; "))));

  // The grid is built from the machine and the model, without the preselected runtimes, so Stage 3
  // does not narrow it. An empty grid becomes an error here because `benchmark_candidates` expects
  // at least one candidate.
  const std::vector<core::RuntimeConfig> candidates = generate_candidates(hw, model);
  core::Result<core::OptimizationResult> cartesian =
      candidates.empty()
          ? core::fail("no candidate configurations generated for this hardware / model combination")
          : benchmark_candidates(candidates, model, hw, max_latency_ms, edition, job, sink);
  if (cartesian) {
    store(hw, model, *cartesian, use_cache, edition, sink);
    return cartesian;
  }
  // The list of missing programs is empty because the search works on estimates and starts none.
  // The cartesian message becomes the outer layer, and the search's reasons stay beneath it in the
  // chain.
  const core::Error inner = no_result_error(bayes_reasons, {}, max_latency_ms);
  return core::fail(inner.context(fmt::format(" cartesian fallback also failed: {}", cartesian.error().message())));
}

core::Result<core::OptimizationResult> run_optimization(const core::ModelInfo& model, const core::HardwareProfile& hw,
                                                        std::optional<double> max_latency_ms, bool use_cache,
                                                        const core::Edition& edition, core::LineSink& sink) {
  return run_optimization(model, hw, max_latency_ms, use_cache, edition, sink, registry_benchmark_job(edition));
}

}  // namespace quenrith::optimizer
