// Weight sizes by quantisation, the KV cache's size, and the saturating conversions the size
// estimates share.
//
// One table gives each quantisation two sizes per weight: the nominal one the model-blind
// estimates plan with (F16 16 bits, the 8-bit kinds 8, the 4-bit kinds 4) and what GGUF really
// stores, block scales included (Q8_0 8.5 bits: 34 bytes per 32 weights; Q4_K_M about 4.85, its
// mix of 4- and 6-bit blocks; Q4_0 4.5: 18 bytes per 32; Int8 and Int4 as Q8_0 and Q4_0; Q6_K
// 6.5625: 210 bytes per 256; Q5_K_M about 5.69 and Q3_K_M about 3.91, their mixes). Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>

#include "core/enums.hpp"

namespace quenrith::core {

// Nominal bytes one weight takes: F16 2, Q8_0 and Int8 1, the 4-bit kinds 0.5.
double bytes_per_param(QuantizationStrategy quantization);

// The nominal size as a share of F16's: 1, 0.5 or 0.25.
double share_of_f16(QuantizationStrategy quantization);

// Bits one weight takes on disk in GGUF (the table above).
double stored_bits_per_weight(QuantizationStrategy quantization);

// Decimal megabytes (10^6 bytes) that `params` weights take at `quantization`'s nominal size.
// Every size the model-blind estimates and the adapters derive from a parameter count goes
// through here.
double weight_mb(std::uint64_t params, QuantizationStrategy quantization);

// Bytes of `params` weights at `quantization`'s GGUF size.
double stored_weight_bytes(std::uint64_t params, QuantizationStrategy quantization);

// Bytes of the KV cache: keys and values (2) × blocks × KV heads × head width (embedding length
// over heads) × context × 2 bytes (F16 entries, as llama.cpp stores them by default). The
// caller checks that `heads` is not 0.
double kv_cache_bytes(double blocks, double embedding_length, double heads, double kv_heads, double context);

// `value` truncated toward zero into a u64: NaN and negative values give 0, values beyond the
// range give the maximum.
std::uint64_t saturating_u64(double value);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

}  // namespace quenrith::core
