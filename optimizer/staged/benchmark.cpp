/*
 * Runs a job for each candidate configuration on a small pool that includes the calling thread,
 * and returns the outcomes in candidate order. Workers share an atomic counter that hands out
 * indices and a vector of result slots, one per index. Exceptions become error results inside the
 * worker, and results are collected only after the join.
 */
#include "optimizer/staged/benchmark.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/stop.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/registry.hpp"

namespace quenrith::optimizer {
namespace {

// Keeps exceptions inside the slot: one escaping a worker thread's function would end the process
// through std::terminate.
core::Result<core::BenchmarkResult> run_guarded(const BenchmarkJob& job, const core::RuntimeConfig& config,
                                                const core::ModelInfo& model) {
  try {
    return job(config, model);
  } catch (const std::exception& fault) {
    return core::fail(fmt::format("benchmark task panicked: {}", fault.what()));
  } catch (...) {
    return core::fail("benchmark task panicked: unknown exception");
  }
}

}  // namespace

std::size_t benchmark_jobs() {
  // The name is a string_view, so a std::string supplies the terminating null that getenv needs.
  const char* text = std::getenv(std::string(kBenchmarkJobsVariable).c_str());
  if (text == nullptr) return 1;
  std::size_t jobs = 0;
  const std::string_view digits = text;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), jobs);
  // Must precede the general error test, which would turn a huge number into 1 instead of the
  // maximum.
  if (error == std::errc::result_out_of_range) return kMaxBenchmarkJobs;
  // The end check rejects trailing characters, so "4x" gives 1, not 4.
  if (error != std::errc() || end != digits.data() + digits.size() || jobs == 0) return 1;
  return std::min(jobs, kMaxBenchmarkJobs);
}

BenchmarkJob registry_benchmark_job(const core::Edition& edition) {
  // Holds the edition by reference, so it must outlive the returned job.
  return [&edition](const core::RuntimeConfig& config, const core::ModelInfo& model) {
    runtime::AdapterRegistry registry(edition);
    return runtime::dispatch(registry, config, model, kBenchmarkPrompt);
  };
}

std::vector<BenchmarkOutcome> run_benchmarks(const std::vector<core::RuntimeConfig>& candidates,
                                             const core::ModelInfo& model, const core::HardwareProfile& /*hw*/,
                                             const BenchmarkJob& job) {
  return run_benchmarks(candidates, model, job, benchmark_jobs());
}

std::vector<BenchmarkOutcome> run_benchmarks(const std::vector<core::RuntimeConfig>& candidates,
                                             const core::ModelInfo& model, const BenchmarkJob& job,
                                             std::size_t jobs) {
  const std::size_t count = candidates.size();
  if (count == 0) return {};

  // Each slot is written by exactly one worker and read only after every worker has joined.
  std::vector<core::Result<core::BenchmarkResult>> slots(count);
  std::atomic<std::size_t> next{0};
  // The workers belong to the caller's call: stopping it stops their tools too.
  const std::stop_token stop = platform::current_stop_token();
  const auto work = [&] {
    const platform::ScopedStopToken scope(stop);
    // Each index is handed out once; a worker leaves when its index reaches count.
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      slots[i] = run_guarded(job, candidates[i], model);
    }
  };

  {
    std::vector<std::jthread> workers;
    // Both operands of min are at least 1, so the subtraction cannot wrap: 3 candidates with 8
    // jobs give 2 extra threads.
    const std::size_t extra = std::min(count, std::max<std::size_t>(jobs, 1)) - 1;
    workers.reserve(extra);
    for (std::size_t k = 0; k < extra; ++k) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads only means less parallelism: the queue is still drained
      }
    }
    work();  // the calling thread is a worker too; it would only wait otherwise
  }  // joins every worker

  std::vector<BenchmarkOutcome> outcomes;
  outcomes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) outcomes.push_back({candidates[i], std::move(slots[i])});
  return outcomes;
}

}  // namespace quenrith::optimizer
