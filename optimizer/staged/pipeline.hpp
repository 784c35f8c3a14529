// run_optimization: the optimiser's single entry point, from model and machine to the best
// configuration, or one error explaining why there is none.
//
// In order: the result cache (a hit returns at once, printing one line and no stage line; with a
// latency ceiling, only an entry whose latency meets it is a hit);
// Stage 1 hardware summary, Stage 2 model figures, Stage 3 runtime preselection, Stage 4 the
// Bayesian search over hardware-aware estimates (no program is started up to here); when Stage 4
// gives nothing, or its best is over the latency ceiling, the cartesian stage benchmarks the
// whole candidate grid with real tools; the winner is stored in the cache. Every progress line
// goes to `sink` as one complete line. When everything fails, the error has two layers: the
// cartesian stage's message (" cartesian fallback also failed: {}") around the message built
// from the Bayesian stage's reasons.
//
// Runs on the calling thread; only the cartesian stage's benchmarks run on worker threads, all
// of them joined before it returns. Nothing survives the call but the cache file.
#pragma once

#include <optional>
#include <vector>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "optimizer/staged/benchmark.hpp"
#include "core/progress.hpp"

namespace quenrith::optimizer {

// `use_cache` switches both the lookup and the store; `job` benchmarks one candidate of the
// cartesian stage; `edition` gives the lines their prefix (the cache keys every edition's
// entries by the current edition's hardware JSON, result_cache.hpp).
core::Result<core::OptimizationResult> run_optimization(const core::ModelInfo& model, const core::HardwareProfile& hw,
                                                        std::optional<double> max_latency_ms, bool use_cache,
                                                        const core::Edition& edition, core::LineSink& sink,
                                                        const BenchmarkJob& job);

// The same with the real benchmark job: a fresh adapter registry of `edition` per candidate.
core::Result<core::OptimizationResult> run_optimization(const core::ModelInfo& model, const core::HardwareProfile& hw,
                                                        std::optional<double> max_latency_ms, bool use_cache,
                                                        const core::Edition& edition, core::LineSink& sink);

// The cartesian stage on a non-empty candidate list: benchmark every candidate, stand estimates
// in for a missing llama-cli, skip the configurations of other missing programs (one line per
// program), select the best. Its error is the "nothing qualified" message of the outcomes.
core::Result<core::OptimizationResult> benchmark_candidates(const std::vector<core::RuntimeConfig>& candidates,
                                                            const core::ModelInfo& model,
                                                            const core::HardwareProfile& hw,
                                                            std::optional<double> max_latency_ms,
                                                            const core::Edition& edition, const BenchmarkJob& job,
                                                            core::LineSink& sink);

}  // namespace quenrith::optimizer
