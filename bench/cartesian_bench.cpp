// Cartesian stage efficiency: 24 llama.cpp candidates benchmarked through the real registry and
// dispatch with a stand-in llama-cli that spends 100 ms on every inference run (two per
// candidate: warm-up and measured). Benchmarks run one at a time (the default, so that runs
// never share processors), so the stage's wall time should approach the time the tool itself
// spends, 48 runs of 100 ms: their ratio shows all that the stage adds (the adapter's version
// and help queries and its process starts, the runner's own work); the target is within 1.15×.
// Prints, for a few rounds, the wall time, the tool's time and their ratio, and the time spent
// inside the benchmark jobs, whose ratio to the wall time shows the part of the overhead that
// lies outside them. Exits 1 when a round misses the target or a benchmark fails.
#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "optimizer/staged/benchmark.hpp"
#include "optimizer/staged/pipeline.hpp"
#include "core/progress.hpp"

namespace {

namespace core = quenrith::core;
namespace fs = std::filesystem;
namespace opt = quenrith::optimizer;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr double kRunSeconds = 0.1;
constexpr int kRunsPerBenchmark = 2;
constexpr double kTarget = 1.15;

// Answers --version and --help at once; an inference run sleeps 100 ms and prints the chat
// client's summary line.
constexpr const char* kStandIn = R"sh(#!/bin/sh
PATH=/usr/bin:/bin
case "$1" in
  --version) echo "version: 7000 (stand-in)"; exit 0 ;;
  --help) echo "-st,    --single-turn           run conversation for a single turn only, then exit"; exit 0 ;;
esac
sleep 0.1
printf '[ Prompt: 11897.3 t/s | Generation: 2087.9 t/s ]\n'
)sh";

fs::path make_scratch() {
  std::string pattern = (fs::temp_directory_path() / "quenrith-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

}  // namespace

int main() {
  const fs::path scratch = make_scratch();
  std::ofstream(scratch / "llama-cli") << kStandIn;
  ::chmod((scratch / "llama-cli").c_str(), 0755);
  std::ofstream(scratch / "bench.gguf", std::ios::binary) << "GGUF";
  ::setenv("PATH", scratch.c_str(), 1);

  core::HardwareProfile hw;
  hw.cpu = {.core_count = 8, .brand = "bench", .simd_level = core::SimdLevel::AVX2};
  hw.ram = {.total_mb = 32'000, .available_mb = 16'000};
  core::ModelInfo model;
  model.path = scratch / "bench.gguf";
  model.format = core::ModelFormat::GGUF;
  model.ir.param_count = 1'000'000;

  std::vector<core::RuntimeConfig> candidates;
  for (core::QuantizationStrategy q : {core::QuantizationStrategy::Q4_K_M, core::QuantizationStrategy::Q4_0,
                                       core::QuantizationStrategy::Q8_0, core::QuantizationStrategy::F16}) {
    for (std::uint32_t threads = 1; threads <= 6; ++threads) {
      candidates.push_back({core::RuntimeKind::LlamaCpp, q, threads, 512, 0});
    }
  }

  const opt::BenchmarkJob real = opt::registry_benchmark_job(core::kCurrentEdition);
  bool all_ok = true;
  for (int round = 1; round <= kRounds; ++round) {
    ::unsetenv(std::string(opt::kBenchmarkJobsVariable).c_str());
    std::mutex lock;
    double job_seconds = 0.0;
    int failures = 0;
    const opt::BenchmarkJob timed = [&](const core::RuntimeConfig& config, const core::ModelInfo& m) {
      const auto start = Clock::now();
      auto result = real(config, m);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      std::lock_guard guard(lock);
      job_seconds += seconds;
      if (!result) ++failures;
      return result;
    };
    core::NullLineSink sink;
    const auto start = Clock::now();
    const auto best = opt::benchmark_candidates(candidates, model, hw, std::nullopt, core::kCurrentEdition, timed, sink);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double sleeping = static_cast<double>(candidates.size()) * kRunsPerBenchmark * kRunSeconds;
    const double ratio = wall / sleeping;
    all_ok = all_ok && ratio <= kTarget && best.has_value() && failures == 0;
    fmt::print("cartesian stage, {} candidates, round {}: wall {:.3f} s against the tool's own {:.3f} s (its sleep), "
               "ratio {:.3f} (target <= {:.2f}); inside the benchmark jobs {:.3f} s (wall over that {:.3f}); "
               "failed benchmarks {}\n",
               candidates.size(), round, wall, sleeping, ratio, kTarget, job_seconds, wall / job_seconds, failures);
  }
  fmt::print("{}\n", all_ok ? "OK" : "SLOW OR FAILING");
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return all_ok ? 0 : 1;
}
