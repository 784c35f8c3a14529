// Benchmark runner: one real benchmark per candidate configuration, at most three at a time.
//
// `run_benchmarks` queues every candidate at once on an executor made for the call (the calling
// thread plus up to two worker threads, each taking the next candidate in list order), and
// returns when every job has finished and every worker has been joined: nothing outlives the
// call. Three workers are the three permits, so at most three external tools run at once. The
// outcomes come back in candidate order whatever the completion order. A failing job is its
// slot's error outcome; a job that throws becomes "benchmark task panicked: {what}" for its slot;
// neither stops the others. The runner prints nothing and interprets nothing.
//
// A job runs on a worker thread, concurrently with other jobs, so it must be safe to call from
// several threads at once. The model is shared read-only among the jobs of one run.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "optimizer/outcome.hpp"

namespace quenrith::optimizer {

inline constexpr std::size_t kParallelBenchmarks = 3;

// The one prompt every benchmark runs.
inline constexpr std::string_view kBenchmarkPrompt = "Summarize the following text in one sentence:";

// Benchmarks one configuration and blocks until the result is known.
using BenchmarkJob =
    std::function<core::Result<core::BenchmarkResult>(const core::RuntimeConfig&, const core::ModelInfo&)>;

// The real job: a fresh adapter registry of `edition` per call (adapters keep per-run state and
// never cross between jobs) and one `dispatch` with the benchmark prompt.
BenchmarkJob registry_benchmark_job(const core::Edition& edition);

// Never fails as a whole; an empty candidate list starts nothing. The profile is accepted for
// symmetry with the other stages and not read.
std::vector<BenchmarkOutcome> run_benchmarks(const std::vector<core::RuntimeConfig>& candidates,
                                             const core::ModelInfo& model, const core::HardwareProfile& hw,
                                             const BenchmarkJob& job);

}  // namespace quenrith::optimizer
