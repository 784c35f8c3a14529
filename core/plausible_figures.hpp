// Plausible figures: the physical bounds of every figure this system reads back from disk.
//
// Result entries, measurement reports, the machine's record and quality figures are kept
// between calls, and the figures in them go straight into arithmetic and print. A figure no
// machine or model can produce (a negative speed, 1e300 GB/s, four billion threads) was
// damaged or planted; the reader then treats the whole file as missing, and what it held is
// measured again. The bounds live in one table (plausible_figures.cpp), each with its reason,
// and are wide on purpose: a real reading never leaves them, so a figure outside one is never
// a true measurement thrown away. NaN and the infinities are outside every bound. Pure
// functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/records.hpp"

namespace quenrith::core {

enum class Figure {
  TokensPerSec,
  LatencyMs,        // per generated token
  RelativeSpread,   // the timed runs' range over their median
  RunCount,         // timed runs of one configuration, and the repetitions asked for
  ThreadCount,
  BatchSize,
  GpuLayers,
  PeakMemoryMb,
  BandwidthGbPerS,  // decimal GB/s read from memory
  CoreClockGhz,
  Efficiency,       // the share of the predicted bound a runtime reaches
  CalibrationRatio, // a measured speed over its prediction
  BusyCores,        // other work, in cores kept busy
  Seconds,          // a time budget or a measurement's duration
  KlDivergence,     // nats
  SameTopPercent,
  Perplexity,
  PerplexityRatio,  // a copy's perplexity over the source's
  CyclesPerWeight,  // one core's kernel cycles per weight (and prompt token)
  RoundTripMs,      // one small exchange with another machine and back
  ThroughputMbPerS, // decimal MB/s sent to another machine
};

struct FigureBounds {
  std::string_view name;  // as messages show it
  double lowest;          // both ends included
  double highest;
};

const FigureBounds& bounds_of(Figure figure);

// Finite and within the figure's bounds.
bool plausible(Figure figure, double value);

// Checks the figures of one record and keeps the first outside its bounds ("implausible
// {name}: {value}, outside {lowest} to {highest}"), so that a reader checks every figure and
// then asks `error()` once.
class FigureCheck {
 public:
  FigureCheck& operator()(Figure figure, double value);
  FigureCheck& operator()(Figure figure, std::optional<double> value);  // absent passes
  // An estimate's ± error: from 0 to the figure's highest ("implausible {name} error: ...").
  FigureCheck& uncertainty(Figure figure, std::optional<double> error);

  const std::optional<Error>& error() const { return error_; }

 private:
  FigureCheck& within(std::string_view name, double value, double lowest, double highest);

  std::optional<Error> error_;
};

// The core records' figures: a configuration's threads, batch size and GPU layers; a result's
// speed, latency and peak memory.
void check_figures(FigureCheck& check, const RuntimeConfig& config);
void check_figures(FigureCheck& check, const BenchmarkResult& metrics);
void check_figures(FigureCheck& check, const OptimizationResult& result);

}  // namespace quenrith::core
