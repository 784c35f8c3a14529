// bench_measurement: a measurement's llama.cpp configurations timed with llama-bench itself.
//
// Successive halving over llama-bench calls (bench_halving.hpp) ranks configurations by the
// workload's request time, twice: the configurations at llama.cpp's default knobs, then the two
// fastest of them with every other knob setting (bench_candidates.hpp says which are timed and
// why), a Q8_0 cache among them where it may matter and its quality is within the budget. The default configuration keeps llama.cpp's defaults, so the winner is compared with
// what a user gets without flags. Every call is checked for other work beside it, run once more
// when there was, and the configurations it timed marked disturbed when still so. Progress
// goes to `sink`, a line per call. Blocks while llama-bench runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/progress.hpp"
#include "core/records.hpp"
#include "optimizer/measurement/timing/bench_candidates.hpp"
#include "optimizer/measurement/timing/bench_halving.hpp"
#include "optimizer/measurement/timing/kept_timings.hpp"
#include "optimizer/measurement/quality/copy_quality.hpp"
#include "optimizer/measurement/measure_report.hpp"
#include "optimizer/measurement/copies/run_files.hpp"
#include "optimizer/measurement/timing/successive_halving.hpp"
#include "optimizer/prediction/config_prediction.hpp"
#include "optimizer/workload/workload.hpp"

namespace quenrith::optimizer {

struct BenchMeasured {
  std::vector<MeasuredRow> rows;          // quality and frontier left for the caller
  std::vector<FailedConfig> failures;
  std::optional<MeasuredRow> baseline;    // the default configuration's row, when measured
  std::vector<std::string> notes;         // what was left untimed, and why
  bool budget_exhausted = false;
};

struct BenchMeasureInputs {
  std::filesystem::path bench;                // llama-bench
  std::vector<core::RuntimeConfig> configs;   // llama.cpp's
  std::optional<std::size_t> baseline;        // the default configuration, an index into `configs`
  RunFiles files;
  Workload workload;
  HalvingSettings settings;
  std::uint32_t usable_cpus = 0;              // 0: unknown
  const PredictionInputs* predictions = nullptr;
  std::function<double()> now;                // seconds since the budget started
  // Judges a copy run with a Q8_0 cache against the quality budget; absent: a choice by speed
  // only, which tries the cache wherever it may matter.
  std::function<CopyQuality(core::QuantizationStrategy, const std::filesystem::path&)> judge_q8_cache;
  // Runs an earlier, unfinished call timed, handed to the halving as a start; what this call
  // times is recorded and kept in it (none: nothing reused or kept).
  KeptTimings* kept = nullptr;
  // A model split across machines: the servers every call runs across, and the placement
  // predicted fastest for a configuration's copy, tried on the leaders beside llama.cpp's default.
  std::string rpc = {};
  std::function<std::optional<LayerPlacement>(const core::RuntimeConfig&)> placement_for = {};
  // After a failed call across servers: which server is gone, as an error naming it (none: all
  // still answer).
  std::function<std::optional<core::Error>()> servers_gone = {};
};

BenchMeasured measure_with_llama_bench(const BenchMeasureInputs& inputs, core::LineSink& sink);

// The two halvings: `first`'s candidates (its protected one kept), then the leaders with the
// other knob settings, and with the placement `placement` gives a leader's configuration (none:
// no placement tried). The candidates are `first`'s followed by the trials, each with its
// configuration's index and its runs.
struct KnobHalving {
  std::vector<BenchCandidate> candidates;
  std::vector<std::size_t> config_of;
  BenchHalvingOutcome outcome;
};
// `q8_cache` says whether a leader (and the index of its configuration) tries a Q8_0 cache too
// (none: never); `earlier` gives a candidate's runs timed by an earlier call (none: no such runs).
using EarlierRuns = std::function<BenchRuns(const BenchCandidate&)>;
using PlacementTrial = std::function<std::optional<LayerPlacement>(std::size_t config)>;
KnobHalving halve_configurations_then_knobs(BenchCandidates first, const Workload& workload,
                                            const HalvingSettings& settings, const RunBenchCall& call,
                                            const std::function<double()>& now,
                                            const std::function<bool(const BenchCandidate&, std::size_t config)>& q8_cache,
                                            core::LineSink& sink, const EarlierRuns& earlier = {},
                                            const PlacementTrial& placement = {});

}  // namespace quenrith::optimizer
