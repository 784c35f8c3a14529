/*
 * Sweeps the whole bounds table through `plausible`, then holds it against chosen real readings,
 * so a bound that is loose at its ends or too tight for use fails. The later tests chain calls on
 * a `FigureCheck`, which keeps its first failure, and pass a complete result through
 * `check_figures`. Messages are compared in full, so a changed name, bound or number format shows
 * here too.
 */
#include "core/plausible_figures.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quenrith::core {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(PlausibleFigures, EveryBoundHoldsItsEndsAndNothingBeyondOrNotANumber) {
  // Figures are cast from consecutive integers up to the last enumerator, the one the table's
  // static_assert also counts by; an enumerator added after it stays untested until this limit
  // names it.
  for (int i = 0; i <= static_cast<int>(Figure::ThroughputMbPerS); ++i) {
    const auto figure = static_cast<Figure>(i);
    const FigureBounds& bounds = bounds_of(figure);
    SCOPED_TRACE(bounds.name);
    EXPECT_FALSE(bounds.name.empty());
    EXPECT_LT(bounds.lowest, bounds.highest);
    EXPECT_TRUE(plausible(figure, bounds.lowest));
    EXPECT_TRUE(plausible(figure, bounds.highest));
    // The nearest doubles outside show that no tolerance widens the range: below a lowest of 0.0
    // that is about -4.9e-324, which must still be refused.
    EXPECT_FALSE(plausible(figure, std::nextafter(bounds.lowest, -kInfinity)));
    EXPECT_FALSE(plausible(figure, std::nextafter(bounds.highest, kInfinity)));
    // NaN and the infinities fail the finiteness test, while 1e300 and -1e300 are finite and are
    // refused only by the comparisons with the bounds.
    for (const double hostile : {std::numeric_limits<double>::quiet_NaN(), kInfinity, -kInfinity, 1e300, -1e300}) {
      EXPECT_FALSE(plausible(figure, hostile)) << hostile;
    }
  }
}

// Figures real machines and models give, at the edges of what is in use: none may be refused,
// or it would be measured again on every call.
TEST(PlausibleFigures, RealReadingsAtTheEdgesPass) {
  const struct {
    Figure figure;
    double value;
    const char* what;
  } cases[] = {
      {Figure::TokensPerSec, 0.05, "a 70B model decoded on a single-board computer"},
      {Figure::TokensPerSec, 20000.0, "a small model on a data-centre GPU"},
      {Figure::LatencyMs, 20000.0, "the same single-board run per token"},
      {Figure::RelativeSpread, 0.0, "identical runs"},
      {Figure::RelativeSpread, 19.0, "one run before the machine began to swap"},
      {Figure::ThreadCount, 512.0, "two threads on each core of a large server"},
      {Figure::GpuLayers, 999.0, "llama.cpp's every layer"},
      {Figure::PeakMemoryMb, 0.0, "memory not measured"},
      {Figure::PeakMemoryMb, 2'000'000.0, "a 2 TB server"},
      {Figure::BandwidthGbPerS, 0.8, "one core of an old single-board computer"},
      {Figure::BandwidthGbPerS, 8000.0, "stacked memory on an accelerator"},
      {Figure::CoreClockGhz, 0.6, "a throttled small core"},
      {Figure::CoreClockGhz, 6.2, "the fastest desktop boost"},
      {Figure::Efficiency, 3.0, "kernels far better than the figures the model holds"},
      {Figure::Efficiency, 30.0, "a clock and bandwidth kept from a measurement beside heavy work"},
      {Figure::KlDivergence, -1e-6, "a copy equal to its source"},
      {Figure::KlDivergence, 12.0, "a ruined two-bit copy"},
      {Figure::Perplexity, 1.01, "a model reciting its training text"},
      {Figure::Perplexity, 200000.0, "an untrained model over a large vocabulary"},
      {Figure::RoundTripMs, 0.015, "loopback on a fast machine"},
      {Figure::RoundTripMs, 600.0, "a satellite link"},
      {Figure::ThroughputMbPerS, 0.1, "a congested wireless link"},
      {Figure::ThroughputMbPerS, 20000.0, "loopback on a fast machine"},
  };
  for (const auto& c : cases) EXPECT_TRUE(plausible(c.figure, c.value)) << c.what;
}

TEST(FigureCheck, KeepsTheFirstFigureOutsideItsBoundsNamingIt) {
  FigureCheck check;
  // Each call returns the check itself, so calls chain; the empty optional picks the overload that
  // skips the test, and no thread count is judged.
  check(Figure::TokensPerSec, 19.2)(Figure::ThreadCount, std::optional<double>())(Figure::CoreClockGhz, 3.5);
  EXPECT_EQ(check.error(), std::nullopt);
  // Both values are out of range, but `within` leaves an error it already holds alone, so the
  // speed is reported and the 4e9 threads are not.
  check(Figure::TokensPerSec, -8708.0)(Figure::ThreadCount, 4e9);
  ASSERT_TRUE(check.error());
  EXPECT_EQ(check.error()->message(), "implausible tokens/s: -8708, outside 0.001 to 1000000");

  FigureCheck estimate;
  estimate.uncertainty(Figure::KlDivergence, std::nullopt).uncertainty(Figure::KlDivergence, 0.0);
  EXPECT_EQ(estimate.error(), std::nullopt);
  // An error's range starts at 0 whatever the figure's own lowest is, and ends at the figure's
  // highest, here 100; the message adds "error" to the name.
  estimate.uncertainty(Figure::SameTopPercent, -1.0);
  ASSERT_TRUE(estimate.error());
  EXPECT_EQ(estimate.error()->message(), "implausible same top percent error: -1, outside 0 to 100");
}

TEST(FigureCheck, ACoreRecordIsCheckedInEveryFigure) {
  const OptimizationResult real{{RuntimeKind::LlamaCpp, QuantizationStrategy::Q4_K_M, 8, 512, 0}, {19.2, 52.1, 4200}};
  const struct {
    const char* name;
    void (*change)(OptimizationResult&);
    const char* message;  // empty: plausible
  } cases[] = {
      {"as measured", [](OptimizationResult&) {}, ""},
      {"four billion threads", [](OptimizationResult& r) { r.config.threads = 4'000'000'000u; },
       "implausible thread count: 4000000000, outside 1 to 16384"},
      {"no batch", [](OptimizationResult& r) { r.config.batch_size = 0; },
       "implausible batch size: 0, outside 1 to 16777216"},
      {"four billion layers", [](OptimizationResult& r) { r.config.gpu_layers = 4'000'000'000u; },
       "implausible GPU layers: 4000000000, outside 0 to 100000"},
      {"a speed of 1e300", [](OptimizationResult& r) { r.metrics.tokens_per_sec = 1e300; },
       "implausible tokens/s: 1e+300, outside 0.001 to 1000000"},
      {"a speed of NaN", [](OptimizationResult& r) { r.metrics.tokens_per_sec = std::nan(""); },
       "implausible tokens/s: nan, outside 0.001 to 1000000"},
      {"a latency of 0", [](OptimizationResult& r) { r.metrics.latency_ms = 0.0; },
       "implausible latency ms: 0, outside 0.001 to 1000000"},
      {"an exabyte", [](OptimizationResult& r) { r.metrics.peak_memory_mb = 1'000'000'000'000; },
       "implausible peak memory MB: 1000000000000, outside 0 to 1000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row damages a fresh copy and uses a fresh check; a shared check would keep the first
    // row's error and hide what the later rows produce.
    OptimizationResult result = real;
    c.change(result);
    FigureCheck check;
    check_figures(check, result);
    // No error becomes an empty text, so one comparison catches a missing message, a wrong one and
    // a false alarm on the undamaged record.
    EXPECT_EQ(check.error() ? check.error()->message() : std::string(), c.message);
  }
}

}  // namespace
}  // namespace quenrith::core
