// Successive halving: spending a time budget on the candidates that are worth it.
//
// Every candidate first gets one warm-up run (not counted: the first run of a program pays for
// loading it and the model into the caches) and one timed run. Then, round after round, the
// better half by median rate survives and every survivor is measured again until it has
// `repetitions` more timed runs than the round before asked for. It ends when one candidate is
// left with at least `repetitions` timed runs, or when the next run would not end before the
// budget does (predicted from that candidate's earlier runs, else from all runs so far). One
// candidate may be marked to survive every round, so that it is always measured in full (the
// runtime's default configuration, which the winner is compared with).
//
// Runs happen one at a time on the calling thread, in candidate order within a round. Pure
// apart from what `run` does; time is read through `now`, so tests can simulate it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"

namespace quenrith::optimizer {

enum class RunKind { WarmUp, Timed };

// What one run of one candidate gave.
using RunCandidate = std::function<core::Result<core::BenchmarkResult>(std::size_t candidate, RunKind kind)>;

struct HalvingSettings {
  double budget_s = 120.0;
  std::uint32_t repetitions = 3;
  std::optional<std::size_t> always_keep = std::nullopt;  // a candidate index that survives every round
};

struct CandidateRuns {
  std::vector<core::BenchmarkResult> timed;  // in the order they ran
  std::optional<core::Error> error;          // the run that failed; no further runs after it
  std::uint32_t rounds = 0;                  // rounds this candidate was measured in
  bool cut_early = false;                    // ended with fewer than `repetitions` timed runs
};

struct HalvingOutcome {
  std::vector<CandidateRuns> candidates;  // one per candidate, in the given order
  bool budget_exhausted = false;          // a run was left out because the budget would not allow it
};

// `now` gives the seconds elapsed since the budget started (monotonic).
HalvingOutcome successive_halving(std::size_t candidate_count, const HalvingSettings& settings, const RunCandidate& run,
                                  const std::function<double()>& now);

// The median of the timed runs' rates and latencies; the relative spread is (max - min) / median
// of the rates (0 for one run). Absent without timed runs.
struct RunSummary {
  double tokens_per_sec = 0.0;
  double latency_ms = 0.0;
  double relative_spread = 0.0;
  double slowest_tokens_per_sec = 0.0;  // the timed runs' range
  double fastest_tokens_per_sec = 0.0;
  std::uint64_t peak_memory_mb = 0;  // the largest of the runs
};
std::optional<RunSummary> summarise(const std::vector<core::BenchmarkResult>& timed);

}  // namespace quenrith::optimizer
