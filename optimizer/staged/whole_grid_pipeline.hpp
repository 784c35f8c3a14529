// run_whole_grid: the earlier edition's pipeline, benchmarking its whole candidate grid, with no
// cache and no stages.
//
// In order: the whole grid (empty is an error); every candidate benchmarked by the benchmark
// runner (one at a time unless QUENRITH_BENCHMARK_JOBS allows more, benchmark.hpp); the failure
// reasons of the raw outcomes; the earlier llama-cli rule; selection, whose benchmark-error
// lines carry the earlier prefix. Without a winner the error has one layer:
// the failure reasons when there are any, else the latency or memory-budget message.
#pragma once

#include <optional>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "optimizer/staged/benchmark.hpp"
#include "core/progress.hpp"

namespace quenrith::optimizer {

// `edition` gives the lines their prefix.
core::Result<core::OptimizationResult> run_whole_grid(const core::ModelInfo& model,
                                                                const core::HardwareProfile& hw,
                                                                std::optional<double> max_latency_ms,
                                                                const core::Edition& edition, core::LineSink& sink,
                                                                const BenchmarkJob& job);

// The same with the real benchmark job: a fresh adapter registry of `edition` per candidate.
core::Result<core::OptimizationResult> run_whole_grid(const core::ModelInfo& model,
                                                                const core::HardwareProfile& hw,
                                                                std::optional<double> max_latency_ms,
                                                                const core::Edition& edition, core::LineSink& sink);

}  // namespace quenrith::optimizer
