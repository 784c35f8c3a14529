// The earlier edition's run_optimization: benchmark the whole earlier grid, no cache, no stages.
//
// In order: the earlier candidate grid (empty is an error); every candidate benchmarked, three at
// a time; the failure reasons of the raw outcomes; the earlier llama-cli rule; selection, whose
// benchmark-error lines carry the earlier prefix. Without a winner the error has one layer:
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
