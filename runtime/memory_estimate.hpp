// The weight-memory figure that the llama.cpp, Ollama and vLLM adapters report as peak memory.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>

#include "core/enums.hpp"
#include "core/records.hpp"

namespace quenrith::runtime {

// Bytes one weight takes under a quantisation. The optimiser keeps the same table for its own
// estimates; the runtime subsystem does not depend on the optimiser, hence this copy.
double bytes_per_param(core::QuantizationStrategy quantization);

// Decimal megabytes of weights: param_count x bytes per parameter / 1,000,000, truncated toward
// zero and saturated to the u64 range; 0 when the parameter count is unknown.
std::uint64_t estimate_memory_mb(const core::ModelInfo& model, const core::RuntimeConfig& config);

// `value` truncated toward zero into a u64: NaN and negative values give 0, values beyond the
// range give the maximum.
std::uint64_t saturating_u64(double value);

}  // namespace quenrith::runtime
