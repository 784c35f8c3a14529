/*
 * Chooses a winner from benchmark outcomes with one filtering pass and a stable sort, and builds
 * the error text for the case where none is left. `select_best` gets its memory limit from
 * `ram_budget_mib` and returns an empty optional when nothing passes. The diagnosis then works on
 * the same outcomes: `failure_reasons` and `missing_programs` collect from the error chains, and
 * `no_result_error` merges both lists, handing over to `no_qualifying_result_error` when both are
 * empty.
 */
#include "optimizer/staged/selector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/runtime_error.hpp"
#include "core/text_format.hpp"

namespace quenrith::optimizer {
namespace {

// "a ranks ahead of b": strictly greater throughput, and any number ahead of a NaN. This is a
// strict weak ordering, so the stable sort is well defined even with NaNs in the list.
bool ranks_ahead(double a, double b) {
  // With a plain `a > b`, a NaN would count as equal to 10 and to 30 while those two differ, and
  // the sort would have no consistent order to follow.
  if (std::isnan(a)) return false;
  return std::isnan(b) || a > b;
}

}  // namespace

std::uint64_t ram_budget_mib(const core::HardwareProfile& hw) {
  const double budget = static_cast<double>(hw.ram.available_mb) * 0.9;
  if (!(budget > 0.0)) return 0;
  // The constant is 2^64, the first double too large for the return type. Converting such a value
  // is undefined in C++, so it is capped before the cast.
  if (budget >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(budget);
}

std::optional<core::OptimizationResult> select_best(std::vector<BenchmarkOutcome> results,
                                                    const core::HardwareProfile& hw,
                                                    std::optional<double> max_latency_ms, core::LineSink& sink,
                                                    const core::Edition& edition) {
  const std::uint64_t budget = ram_budget_mib(hw);
  std::vector<core::OptimizationResult> kept;
  for (BenchmarkOutcome& outcome : results) {
    if (!outcome.result) {
      sink.line(fmt::format("[{}-optimizer] benchmark error: {}", edition.product, outcome.result.error().message()));
      continue;
    }
    const core::BenchmarkResult& metrics = *outcome.result;
    // Peak memory as the runtime gives it (core/records.hpp) against the MiB budget: the rule's
    // own units.
    if (metrics.peak_memory_mb > budget) continue;
    // Written as "not within" so that a NaN latency fails the ceiling.
    if (max_latency_ms && !(metrics.latency_ms <= *max_latency_ms)) continue;
    kept.push_back({outcome.config, metrics});
  }
  // Stability is what makes the earlier of two equal throughputs win; std::sort could return
  // either.
  std::stable_sort(kept.begin(), kept.end(), [](const core::OptimizationResult& a, const core::OptimizationResult& b) {
    return ranks_ahead(a.metrics.tokens_per_sec, b.metrics.tokens_per_sec);
  });
  if (kept.empty()) return std::nullopt;
  return kept.front();
}

std::vector<std::string> failure_reasons(const std::vector<BenchmarkOutcome>& results) {
  std::set<std::string> reasons;
  for (const BenchmarkOutcome& outcome : results) {
    if (!outcome.result) reasons.insert(outcome.result.error().innermost_message());
  }
  return {reasons.begin(), reasons.end()};
}

std::vector<std::string> missing_programs(const std::vector<BenchmarkOutcome>& results) {
  std::set<std::string> programs;
  for (const BenchmarkOutcome& outcome : results) {
    if (outcome.result) continue;
    // Walks every level, because a NotInstalled may sit beneath context added on the way up, or be
    // the outermost error itself.
    for (const core::Error* level = &outcome.result.error(); level != nullptr; level = level->cause()) {
      const core::RuntimeError* runtime = level->runtime_error();
      if (runtime == nullptr) continue;
      if (const auto* missing = runtime->get_if<core::NotInstalled>()) programs.insert(missing->binary);
    }
  }
  return {programs.begin(), programs.end()};
}

core::Error no_result_error(const std::vector<std::string>& reasons, const std::vector<std::string>& missing,
                            std::optional<double> max_latency_ms) {
  const std::string joined_reasons = fmt::format("{}", fmt::join(reasons, "; "));
  const std::string joined_missing = fmt::format("{}", fmt::join(missing, ", "));
  // Missing programs take precedence over other reasons, since installing them is something the
  // user can act on. The ceiling plays no part in this branch.
  if (!missing.empty()) {
    // Tests the joined text and not the list, so a single empty reason leaves out the "Additional
    // failure reasons" part.
    if (!joined_reasons.empty()) {
      return core::Error(fmt::format(
          "no compatible runtimes found \u2014 required runtime binaries are missing: {}\n"
          "Install the missing programs and retry.\nAdditional failure reasons: {}",
          joined_missing, joined_reasons));
    }
    return core::Error(fmt::format(
        "no compatible runtimes found \u2014 required runtime binaries are missing: {}\n"
        "Install the missing programs and retry.",
        joined_missing));
  }
  if (!reasons.empty()) {
    return core::Error(
        fmt::format("no compatible runtimes found \u2014 all benchmark attempts failed.\nFailure reasons: {}",
                    joined_reasons));
  }
  // Reached when there is neither a reason nor a missing program: the outcomes succeeded but were
  // filtered out, or there were none.
  return no_qualifying_result_error(max_latency_ms);
}

core::Error no_qualifying_result_error(std::optional<double> max_latency_ms) {
  if (max_latency_ms) {
    return core::Error(fmt::format(
        "no valid configuration found: no configuration meets the latency constraint of {} ms. "
        "Try relaxing --latency or freeing RAM.",
        core::format_fixed(*max_latency_ms, 1)));
  }
  return core::Error(
      "no valid configuration found: all benchmark results exceeded the available memory budget. "
      "Try freeing RAM or using a smaller model.");
}

}  // namespace quenrith::optimizer
