// bench_halving: successive halving (measurement/successive_halving.hpp) over llama-bench calls
// for llama.cpp's configurations, ranked by the workload's request time.
//
// Each round times the configurations still in it with as few llama-bench processes as give no
// combination nobody asked for (bench_calls.hpp), which warm every test up themselves. Round
// one times every configuration once; then the better half by median request time (the
// protected configuration always with it, and any configuration whose median lies within the
// timed range of one going on, since noise alone could have put it behind) goes on with twice the runs, round after round, until
// every configuration left has `repetitions` timed runs (the last contender goes there at once),
// or until the next call would not end before the budget does (predicted from the seconds each
// configuration's repetition took so far). A start carries what earlier halving measured:
// candidates already timed in full only take part in the ranking. Every repetition's prompt and
// generation rates make one timed request. Calls run one at a time on the calling thread; `run`
// is the process (tests give their own) and `now` the seconds since the budget started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "optimizer/measurement/timing/successive_halving.hpp"
#include "optimizer/workload/bench_calls.hpp"
#include "optimizer/workload/workload.hpp"

namespace quenrith::optimizer {

struct BenchCandidate {
  std::filesystem::path file;
  BenchConfig config;
};

struct BenchRuns {
  std::vector<RequestTime> timed;       // one per repetition, in the order they ran
  std::optional<core::Error> error;     // the call that failed; no further runs after it
  std::optional<std::uint32_t> batch;   // the logical batch llama-bench ran with, where it printed it
  std::uint32_t rounds = 0;
  bool cut_early = false;               // ended with fewer than `repetitions` timed runs
};

struct BenchHalvingOutcome {
  std::vector<BenchRuns> candidates;  // one per candidate, in the given order
  bool budget_exhausted = false;
  double call_seconds = 0.0;       // spent in llama-bench calls
  double repetitions_timed = 0.0;  // configuration repetitions those calls timed
};

// One llama-bench call: its arguments (the program aside) in, its tests out.
using RunBenchCall =
    std::function<core::Result<std::vector<runtime::LlamaBenchTest>>(const std::vector<std::string>& args)>;

BenchHalvingOutcome bench_halving(const std::vector<BenchCandidate>& candidates, const Workload& workload,
                                  const HalvingSettings& settings, const RunBenchCall& run,
                                  const std::function<double()>& now, BenchHalvingOutcome start = {});

// The medians of the timed requests' figures; absent without any.
std::optional<RequestTime> median_request(const std::vector<RequestTime>& timed);

// The fastest and the slowest of the timed requests' totals, in ms; absent without any.
struct TotalRange {
  double fastest_ms = 0.0;
  double slowest_ms = 0.0;
};
std::optional<TotalRange> total_range(const std::vector<RequestTime>& timed);

}  // namespace quenrith::optimizer
