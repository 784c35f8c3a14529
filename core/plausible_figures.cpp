#include "core/plausible_figures.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

namespace quenrith::core {
namespace {

// In the order of Figure. Each bound is what no real machine or model leaves, with room to
// spare; a tighter one would throw away true readings of unusual machines.
constexpr std::array<FigureBounds, 21> kBounds{{
    // A token in a quarter of an hour is slower than any run a time budget lets finish; a
    // million a second is beyond any single machine's decoding.
    {"tokens/s", 1e-3, 1e6},
    // The same range as time per token.
    {"latency ms", 1e-3, 1e6},
    // Never negative; a run a hundred times faster than its configuration's median is no run
    // of that configuration.
    {"relative spread", 0.0, 100.0},
    // At least the one run a row is made of; a million runs outlast any budget.
    {"run count", 1.0, 1e6},
    // Twice the most processors a Linux kernel is built for (8192), for oversubscribed runs.
    {"thread count", 1.0, 16384.0},
    // Beyond any model's context.
    {"batch size", 1.0, 16777216.0},
    // The deepest models have a few hundred blocks; runtimes take 999 for all of them.
    {"GPU layers", 0.0, 100000.0},
    // Zero when not measured; a petabyte is more than any machine holds.
    {"peak memory MB", 0.0, 1e9},
    // Single-board computers read above 1 GB/s, the fastest stacked memory some 8000 GB/s.
    {"memory bandwidth GB/s", 0.1, 1e5},
    // Processor cores run between a few hundred MHz and about 6 GHz.
    {"core clock GHz", 0.1, 10.0},
    // A runtime at a thousandth of its bound is not decoding the model. Past the bound, a run
    // beats figures that were measured low (bandwidth and clock read while other work ran,
    // each a few times low, and kernels faster than the cycles the model holds), but never a
    // hundredfold: the models calibrated read 64 MiB and more per token, beyond any cache.
    {"efficiency", 1e-3, 100.0},
    // The ratio of two efficiencies within their bounds.
    {"calibration ratio", 1e-5, 1e5},
    // Other work cannot keep busy more cores than there are threads.
    {"busy cores", 0.0, 16384.0},
    // Three years: longer than any budget given or measurement made.
    {"seconds", 0.0, 1e8},
    // llama-perplexity's float sums can put a copy equal to its source a hair below zero; a
    // thousand nats would be a copy certain of tokens the source all but rules out.
    {"KL divergence", -1e-3, 1e3},
    {"same top percent", 0.0, 100.0},
    // At least 1 by definition; a model worse than a trillion-way guess is no model.
    {"perplexity", 1.0, 1e12},
    // The ratio of two perplexities within their bounds.
    {"perplexity ratio", 1e-12, 1e12},
    // A core multiplies at most a few hundred weights a cycle with the widest vectors; a
    // thousand cycles for one weight is slower than any scalar loop.
    {"cycles per weight", 1e-4, 1e3},
    // Even loopback passes through the kernel's network stack, some microseconds each way; a
    // quarter of an hour is no link a model could be split across.
    {"round trip ms", 1e-4, 1e6},
    // A kilobyte a second is below any network still in use; loopback copies memory, and no
    // memory moves a terabyte a second.
    {"throughput MB/s", 1e-3, 1e6},
}};

static_assert(kBounds.size() == static_cast<std::size_t>(Figure::ThroughputMbPerS) + 1);

}  // namespace

const FigureBounds& bounds_of(Figure figure) { return kBounds[static_cast<std::size_t>(figure)]; }

bool plausible(Figure figure, double value) {
  const FigureBounds& bounds = bounds_of(figure);
  return std::isfinite(value) && value >= bounds.lowest && value <= bounds.highest;
}

FigureCheck& FigureCheck::operator()(Figure figure, double value) {
  const FigureBounds& bounds = bounds_of(figure);
  return within(bounds.name, value, bounds.lowest, bounds.highest);
}

FigureCheck& FigureCheck::operator()(Figure figure, std::optional<double> value) {
  if (value) (*this)(figure, *value);
  return *this;
}

FigureCheck& FigureCheck::uncertainty(Figure figure, std::optional<double> error) {
  if (!error) return *this;
  const FigureBounds& bounds = bounds_of(figure);
  return within(fmt::format("{} error", bounds.name), *error, 0.0, bounds.highest);
}

FigureCheck& FigureCheck::within(std::string_view name, double value, double lowest, double highest) {
  if (!error_ && !(std::isfinite(value) && value >= lowest && value <= highest)) {
    error_ = Error(fmt::format("implausible {}: {}, outside {} to {}", name, value, lowest, highest));
  }
  return *this;
}

void check_figures(FigureCheck& check, const RuntimeConfig& config) {
  check(Figure::ThreadCount, config.threads)(Figure::BatchSize, config.batch_size)(Figure::GpuLayers, config.gpu_layers);
}

void check_figures(FigureCheck& check, const BenchmarkResult& metrics) {
  check(Figure::TokensPerSec, metrics.tokens_per_sec)(Figure::LatencyMs, metrics.latency_ms)(
      Figure::PeakMemoryMb, static_cast<double>(metrics.peak_memory_mb));
}

void check_figures(FigureCheck& check, const OptimizationResult& result) {
  check_figures(check, result.config);
  check_figures(check, result.metrics);
}

}  // namespace quenrith::core
