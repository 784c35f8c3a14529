#include "core/weights.hpp"

#include <cmath>
#include <limits>

namespace quenrith::core {

double bytes_per_param(QuantizationStrategy quantization) {
  switch (quantization) {
    case QuantizationStrategy::F16: return 2.0;
    case QuantizationStrategy::Q8_0: return 1.0;
    case QuantizationStrategy::Q4_K_M: return 0.5;
    case QuantizationStrategy::Q4_0: return 0.5;
    case QuantizationStrategy::Int8: return 1.0;
    case QuantizationStrategy::Int4: return 0.5;
  }
  return 2.0;
}

double weight_mb(std::uint64_t params, QuantizationStrategy quantization) {
  return static_cast<double>(params) * bytes_per_param(quantization) / 1'000'000.0;
}

std::uint64_t saturating_u64(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  // 2^64 is the first double past the range; every smaller double converts exactly.
  constexpr double kTwoPow64 = 18446744073709551616.0;
  if (value >= kTwoPow64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

}  // namespace quenrith::core
