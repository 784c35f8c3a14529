// Benchmark runner: one real benchmark per candidate configuration, one at a time by default.
//
// Benchmarks that share the machine's processors or its GPU measure how they disturb each
// other, not how they run (inference threads spin while they wait), so by default candidates run
// one after the other, in candidate order, on the calling thread. QUENRITH_BENCHMARK_JOBS=N lets
// N run at once for tools that do not contend: the calling thread plus N - 1 worker threads,
// each taking the next candidate in list order. The call returns when every job has finished
// and every worker has been joined: nothing outlives it. The outcomes come back in candidate
// order whatever the completion order. A failing job is its slot's error outcome; a job that
// throws becomes "benchmark task panicked: {what}" for its slot; neither stops the others. The
// runner prints nothing and interprets nothing.
//
// The calling thread's stop token (platform/stop.hpp) is installed on every worker, so stopping
// the call stops the tools of every job. With more than one job a job runs on a worker thread, concurrently with other jobs, so it must
// be safe to call from several threads at once. The model is shared read-only among the jobs.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "optimizer/staged/outcome.hpp"

namespace quenrith::optimizer {

// How many benchmarks may run at once: a positive whole number, default 1.
inline constexpr std::string_view kBenchmarkJobsVariable = "QUENRITH_BENCHMARK_JOBS";
inline constexpr std::size_t kMaxBenchmarkJobs = 64;

// The environment's figure (read at each call); unset, empty, unreadable or non-positive values
// give 1, larger ones than kMaxBenchmarkJobs give that.
std::size_t benchmark_jobs();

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

// The same with an explicit number of jobs at once (0 counts as 1).
std::vector<BenchmarkOutcome> run_benchmarks(const std::vector<core::RuntimeConfig>& candidates,
                                             const core::ModelInfo& model, const BenchmarkJob& job,
                                             std::size_t jobs);

}  // namespace quenrith::optimizer
