// Optimiser benchmark: the pure-computation Stages 2 to 4 (workload profile, runtime preselection,
// Bayesian search over estimates) for one 7-billion-parameter GGUF model on a machine with a
// 24 GiB GPU. Progress lines are formatted but discarded. Prints the median and the best of
// many runs; the whole stage should stay well under 1 ms, and the exit status is 1 when the
// median misses that.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "optimizer/staged/bayes.hpp"
#include "optimizer/staged/estimate.hpp"
#include "core/progress.hpp"

namespace {

namespace core = quenrith::core;
namespace opt = quenrith::optimizer;

constexpr int kRuns = 2'000;
constexpr double kTargetMs = 1.0;

core::HardwareProfile bench_machine() {
  core::HardwareProfile hw;
  hw.cpu = {.core_count = 16, .brand = "bench", .simd_level = core::SimdLevel::AVX2};
  hw.gpu = core::GpuInfo{.name = "bench", .vram_mb = 24'576, .compute_capability = core::ComputeCapability{8, 9},
                         .vendor = core::GpuVendor::Nvidia};
  hw.ram = {.total_mb = 65'536, .available_mb = 48'000};
  return hw;
}

core::ModelInfo bench_model() {
  core::ModelInfo m;
  m.path = "/models/bench.gguf";
  m.format = core::ModelFormat::GGUF;
  m.ir.param_count = 6'738'415'616;
  m.ir.hidden_size = 4096;
  m.ir.attention_head_count = 32;
  m.ir.attention_head_count_kv = 32;
  m.ir.feed_forward_length = 11008;
  m.ir.kv_cache_size_mb = 1'024.0;
  m.ir.memory_footprint_mb = 13'476.0;
  return m;
}

// Stages 2 to 4 once; returns the best throughput so the work cannot be optimised away.
double stages_two_to_four(const core::HardwareProfile& hw, const core::ModelInfo& m, core::LineSink& sink) {
  const opt::HardwareSummary summary = opt::hardware_summary(hw);
  const opt::WorkloadProfile profile = opt::workload_profile(m, summary);
  std::vector<core::RuntimeKind> runtimes = opt::preselect_runtimes(summary, profile, m.format, sink);
  const opt::SearchOutcome outcome =
      opt::bayesian_search(opt::build_search_space(std::move(runtimes), m, summary), m, hw, sink);
  return outcome.best ? outcome.best->metrics.tokens_per_sec : 0.0;
}

}  // namespace

int main() {
  const core::HardwareProfile hw = bench_machine();
  const core::ModelInfo m = bench_model();
  core::NullLineSink sink;

  std::vector<double> ms;
  ms.reserve(kRuns);
  double checksum = 0.0;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    checksum += stages_two_to_four(hw, m, sink);
    const auto stop = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  fmt::print("optimizer stages 2-4 (7B GGUF, 24 GiB GPU): median {:.3f} ms, best {:.3f} ms over {} runs "
             "(target < {:.1f} ms) {}\n",
             median, ms.front(), kRuns, kTargetMs, median < kTargetMs ? "OK" : "SLOW");
  fmt::print("checksum {:.1f}\n", checksum / kRuns);
  return median < kTargetMs ? 0 : 1;
}
