/*
 * Turns a parameter count and a quantization into whole megabytes of weights, or 0 without a
 * count.
 */
#include "runtime/memory_estimate.hpp"

#include "core/weights.hpp"

namespace quenrith::runtime {

std::uint64_t estimate_memory_mb(const core::ModelInfo& model, const core::RuntimeConfig& config) {
  if (!model.ir.param_count) return 0;
  return core::saturating_u64(core::weight_mb(*model.ir.param_count, config.quantization));
}

}  // namespace quenrith::runtime
