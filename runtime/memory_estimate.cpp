#include "runtime/memory_estimate.hpp"

#include "core/weights.hpp"

namespace quenrith::runtime {

std::uint64_t estimate_memory_mb(const core::ModelInfo& model, const core::RuntimeConfig& config) {
  if (!model.param_count) return 0;
  const double megabytes =
      static_cast<double>(*model.param_count) * core::bytes_per_param(config.quantization) / 1'000'000.0;
  return core::saturating_u64(megabytes);
}

}  // namespace quenrith::runtime
