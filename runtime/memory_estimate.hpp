// The weight-memory figure that the llama.cpp, Ollama and vLLM adapters report as peak memory.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>

#include "core/enums.hpp"
#include "core/records.hpp"

namespace quenrith::runtime {

// Decimal megabytes of weights: param_count x bytes per parameter / 1,000,000, truncated toward
// zero and saturated to the u64 range; 0 when the parameter count is unknown.
std::uint64_t estimate_memory_mb(const core::ModelInfo& model, const core::RuntimeConfig& config);

}  // namespace quenrith::runtime
