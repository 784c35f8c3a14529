// bench_candidates: which of a measurement's llama.cpp configurations llama-bench times, and with
// which knobs.
//
// The knobs change a configuration's speed by a similar share whatever its file and threads, so
// they are tried where they can win: first every configuration at llama.cpp's default knobs,
// then the leaders of that first halving with every other knob setting. Left out of the first:
//  - more threads than the CPUs this process may use: the extra threads only wait for CPU time
//    while the others spin waiting for them;
//  - a request predicted to take more than kHopelessPrediction times the fastest prediction's;
//  - configurations differing only in what llama-bench does not vary (the batch size): they
//    are one run, at llama-bench's own batch, which the row names.
// The default configuration is always timed. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "optimizer/measurement/timing/bench_halving.hpp"
#include "optimizer/measurement/copies/run_files.hpp"
#include "optimizer/prediction/config_prediction.hpp"
#include "optimizer/workload/llama_knobs.hpp"
#include "optimizer/workload/workload.hpp"

namespace quenrith::optimizer {

// Predictions have come within 0.8 to 1.25 of llama-bench on models of three shapes: a
// configuration predicted at twice the fastest's time still loses with both off the other way.
inline constexpr double kHopelessPrediction = 2.0;

// How many of the first halving's leaders are tried with the other knob settings.
inline constexpr std::size_t kKnobLeaders = 2;

// The predicted time of one request of `workload` on `config`: the prompt at the predicted
// prompt rate, then the generated tokens at the predicted decoding speed with the cache the
// request fills (the depth's cells cost the prompt nothing here). Absent when a rate the
// workload needs has no prediction.
std::optional<double> predict_request_ms(const PredictionInputs& inputs, const core::RuntimeConfig& config,
                                         const Workload& workload);

struct BenchCandidates {
  std::vector<BenchCandidate> candidates;
  std::vector<std::size_t> config_of;               // each candidate's index into the configurations
  std::optional<std::size_t> protected_candidate;   // the default configuration's
  std::vector<std::string> not_timed;               // a note per reason, naming what it left out
};

// The first halving's candidates, all at the default knobs. `predicted_ms` holds one prediction
// per configuration (absent: never left out by prediction); `usable_cpus` 0 means unknown.
BenchCandidates configuration_candidates(const std::vector<core::RuntimeConfig>& configs,
                                         std::optional<std::size_t> baseline, const RunFiles& files,
                                         std::uint32_t usable_cpus,
                                         const std::vector<std::optional<double>>& predicted_ms);

// A Q8_0 cache halves the bytes the cache's cells cost each generated token; where the cells a
// request fills hold less than this share of the weights' bytes, that cannot matter.
inline constexpr double kCacheShareWorthQ8 = 0.1;

// Whether a Q8_0 cache may matter to `config` for `workload` (see above); false when the
// cache or the weights cannot be sized.
bool q8_cache_may_matter(const PredictionInputs& inputs, const core::RuntimeConfig& config, const Workload& workload);

// The knob settings tried for `workload`, llama.cpp's defaults first: flash attention as llama.cpp
// decides it (on wherever the backend supports it) and off, each with a micro-batch of 128 beside
// the default 512 where the prompt is longer than 128 tokens (a shorter one fits either); with
// `q8_cache`, the defaults with a Q8_0 cache too (which needs flash attention for its values).
std::vector<LlamaKnobs> knob_variants(const Workload& workload, bool q8_cache = false);

// The candidates of `outcome` timed in full, fastest median request first, at most `count`.
std::vector<std::size_t> leaders(const BenchHalvingOutcome& outcome, std::size_t count);

// `leader` with each of `workload`'s knob settings it does not have yet.
std::vector<BenchCandidate> knob_trials(const BenchCandidate& leader, const Workload& workload, bool q8_cache = false);

}  // namespace quenrith::optimizer
