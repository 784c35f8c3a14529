#include "core/weights.hpp"

#include "core/quantization_kinds.hpp"

#include <cmath>
#include <limits>

namespace quenrith::core {
namespace {

struct WeightSize {
  double nominal_bits;
  double stored_bits;
};

WeightSize weight_size(QuantizationStrategy quantization) {
  switch (quantization) {
    case QuantizationStrategy::F16: return {16.0, 16.0};
    case QuantizationStrategy::Q8_0: return {8.0, 8.5};
    case QuantizationStrategy::Q4_K_M: return {4.0, 4.85};
    case QuantizationStrategy::Q4_0: return {4.0, 4.5};
    case QuantizationStrategy::Int8: return {8.0, 8.5};
    case QuantizationStrategy::Int4: return {4.0, 4.5};
    // The K-quant mixes as llama-quantize writes them: some tensors a step finer.
    case QuantizationStrategy::Q6_K: return {6.0, 6.5625};
    case QuantizationStrategy::Q5_K_M: return {5.0, 5.69};
    case QuantizationStrategy::Q3_K_M: return {3.0, 3.91};
    // Scaled from the published file sizes against Q4_K_M's mix.
    case QuantizationStrategy::Q4_K_S: return {4.0, 4.63};
    case QuantizationStrategy::IQ4_XS: return {4.0, 4.38};
    case QuantizationStrategy::IQ4_NL: return {4.0, 4.61};
    case QuantizationStrategy::IQ3_M: return {3.0, 3.74};
    // A matrix chooses other values within the same blocks: the twin's size.
    case QuantizationStrategy::Q4_K_M_imatrix:
    case QuantizationStrategy::Q4_K_S_imatrix:
    case QuantizationStrategy::Q3_K_M_imatrix: return weight_size(plain_kind(quantization));
  }
  return {16.0, 16.0};
}

}  // namespace

double bytes_per_param(QuantizationStrategy quantization) { return weight_size(quantization).nominal_bits / 8.0; }

double share_of_f16(QuantizationStrategy quantization) { return weight_size(quantization).nominal_bits / 16.0; }

double stored_bits_per_weight(QuantizationStrategy quantization) { return weight_size(quantization).stored_bits; }

double weight_mb(std::uint64_t params, QuantizationStrategy quantization) {
  // 7,000,000,000 weights at Q4_0 take 0.5 bytes each, 3500 MB; `stored_weight_bytes` gives
  // 3,937,500,000 bytes for the same weights.
  return static_cast<double>(params) * bytes_per_param(quantization) / 1'000'000.0;
}

double stored_weight_bytes(std::uint64_t params, QuantizationStrategy quantization) {
  return static_cast<double>(params) * stored_bits_per_weight(quantization) / 8.0;
}

// With 32 blocks, embedding length 4096, 32 heads, 8 KV heads and context 4096: 64 × 8 × 128 ×
// 4096 × 2 = 536,870,912 bytes.
double kv_cache_bytes(double blocks, double embedding_length, double heads, double kv_heads, double context) {
  // The order of the products is part of the figure: the reader's JSON shows it to the last bit.
  return ((((2.0 * blocks) * kv_heads) * (embedding_length / heads)) * context) * 2.0;
}

std::uint64_t saturating_u64(double value) {
  // These tests must precede the cast, since converting NaN or an out-of-range double to an
  // integer is undefined behaviour.
  if (std::isnan(value) || value <= 0.0) return 0;
  // 2^64 is the first double past the range; every smaller double converts exactly.
  constexpr double kTwoPow64 = 18446744073709551616.0;
  if (value >= kTwoPow64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  // Unsigned addition wraps modulo 2^64, and the sum is below `a` exactly when it wrapped.
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  // The builtin returns true on overflow, when `product` holds only the wrapped low bits.
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

}  // namespace quenrith::core
