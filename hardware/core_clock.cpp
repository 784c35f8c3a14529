#include "hardware/core_clock.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace quenrith::hardware {
namespace {

constexpr std::uint64_t kAdditions = 16'000'000;  // about 5 ms at 3 GHz
constexpr int kChains = 5;

// Each addition depends on the one before; the empty asm statement makes the compiler keep
// every one of them (it cannot see that nothing happens to `sum` there), without adding an
// instruction. The loop counter runs beside the chain on another port.
std::uint64_t dependent_additions(std::uint64_t step) {
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < kAdditions; i += 8) {
    for (int k = 0; k < 8; ++k) {
      sum += step;
      asm volatile("" : "+r"(sum));
    }
  }
  return sum;
}

}  // namespace

std::optional<double> measure_core_clock_ghz() {
  using Clock = std::chrono::steady_clock;
  double best = 0.0;
  volatile std::uint64_t step = 1;
  volatile std::uint64_t sink = 0;
  for (int chain = 0; chain < kChains; ++chain) {
    const auto start = Clock::now();
    sink = sink + dependent_additions(step);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (seconds > 0.0) best = std::max(best, static_cast<double>(kAdditions) / seconds / 1e9);
  }
  if (!(best > 0.0)) return std::nullopt;
  return best;
}

}  // namespace quenrith::hardware
