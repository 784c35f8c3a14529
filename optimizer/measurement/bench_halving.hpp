// bench_halving: successive halving (measurement/successive_halving.hpp) over llama-bench calls
// for llama.cpp's configurations, ranked by the workload's request time.
//
// Each round times the configurations still in it with as few llama-bench processes as give no
// combination nobody asked for (bench_calls.hpp): one per file and setting, the thread counts
// and repetitions in the one call, which warms every test up itself. Round one times every
// configuration once; then the better half by median request time (the protected
// configuration always with it) is timed `repetitions` more times, round after round, until one
// contender is left with at least `repetitions` timed runs, or until the next call would not
// end before the budget does (predicted from the seconds each configuration's repetition took so
// far). Every repetition's prompt and generation rates make one timed request. Calls run one at
// a time on the calling thread; `run` is the process (tests give their own) and `now` the
// seconds since the budget started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "optimizer/measurement/successive_halving.hpp"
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
  std::uint32_t rounds = 0;
  bool cut_early = false;               // ended with fewer than `repetitions` timed runs
};

struct BenchHalvingOutcome {
  std::vector<BenchRuns> candidates;  // one per candidate, in the given order
  bool budget_exhausted = false;
};

// One llama-bench call: its arguments (the program aside) in, its tests out.
using RunBenchCall =
    std::function<core::Result<std::vector<runtime::LlamaBenchTest>>(const std::vector<std::string>& args)>;

BenchHalvingOutcome bench_halving(const std::vector<BenchCandidate>& candidates, const Workload& workload,
                                  const HalvingSettings& settings, const RunBenchCall& run,
                                  const std::function<double()>& now);

// The medians of the timed requests' figures; absent without any.
std::optional<RequestTime> median_request(const std::vector<RequestTime>& timed);

}  // namespace quenrith::optimizer
