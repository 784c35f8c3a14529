// Weight sizes by quantisation and the saturating conversions the size estimates share.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>

#include "core/enums.hpp"

namespace quenrith::core {

// Bytes one weight takes: F16 2, Q8_0 and Int8 1, the 4-bit kinds 0.5.
double bytes_per_param(QuantizationStrategy quantization);

// Decimal megabytes (10^6 bytes) that `params` weights take at `quantization`. Every size the
// optimiser and the adapters derive from a parameter count goes through here.
double weight_mb(std::uint64_t params, QuantizationStrategy quantization);

// `value` truncated toward zero into a u64: NaN and negative values give 0, values beyond the
// range give the maximum.
std::uint64_t saturating_u64(double value);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

}  // namespace quenrith::core
