#include "optimizer/staged/whole_grid_search.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/edition.hpp"
#include "core/weights.hpp"
#include "optimizer/staged/estimate.hpp"
#include "optimizer/staged/candidate_grid.hpp"

namespace quenrith::optimizer {

using core::QuantizationStrategy;
using core::RuntimeKind;

// An unknown capability counts as not capable. The vendor is not looked at.
bool has_trt_capable_gpu(const core::HardwareProfile& hw) {
  return hw.gpu && hw.gpu->compute_capability && hw.gpu->compute_capability->major >= 7;
}

std::vector<core::RuntimeConfig> whole_grid_candidates(const core::HardwareProfile& hw,
                                                             const core::ModelInfo& model) {
  // The order of insertion is the order of the pairs in the grid, and the tests rely on it.
  std::vector<CandidatePair> pairs;
  if (model.format == core::ModelFormat::GGUF) {
    for (QuantizationStrategy q : {QuantizationStrategy::Q4_K_M, QuantizationStrategy::Q4_0, QuantizationStrategy::Q8_0,
                                   QuantizationStrategy::F16}) {
      pairs.push_back({RuntimeKind::LlamaCpp, q});
    }
  } else {
    pairs.push_back({RuntimeKind::OnnxRuntime, QuantizationStrategy::F16});
    pairs.push_back({RuntimeKind::OnnxRuntime, QuantizationStrategy::Int8});
    if (has_trt_capable_gpu(hw)) {
      pairs.push_back({RuntimeKind::TensorRT, QuantizationStrategy::F16});
      pairs.push_back({RuntimeKind::TensorRT, QuantizationStrategy::Int8});
    }
  }
  // Layer count 0 stays in the list with a GPU too, so CPU-only runs are still compared.
  const std::vector<std::uint32_t> layers =
      hw.gpu ? std::vector<std::uint32_t>{0, 10, 20, 33} : std::vector<std::uint32_t>{0};
  return assemble_grid(std::move(pairs), hw, model, layers, 512);
}

core::BenchmarkResult whole_grid_estimate(const core::RuntimeConfig& config, const core::ModelInfo& model,
                                                const core::HardwareProfile& hw) {
  const double tokens_per_sec = estimate_tokens_per_sec(config, hw);
  // For 7 billion parameters at half a byte each this gives 3,500 MB; the KV cache is not added.
  const double weights = model.ir.param_count ? core::weight_mb(*model.ir.param_count, config.quantization) : 0.0;
  // Latency is the time per token: 20 tokens per second give 50 ms.
  return core::BenchmarkResult{
      .tokens_per_sec = tokens_per_sec,
      .latency_ms = 1000.0 / tokens_per_sec,
      .peak_memory_mb = core::saturating_u64(weights),
  };
}

// Searches every message of the chain, so context wrapped around the error does not hide it. The
// match is on exact words and names no program; rewording that message elsewhere would silently
// turn the estimates off.
bool whole_grid_llamacpp_missing(const core::Error& error) {
  const auto messages = error.chain_messages();
  return std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
    return message.find("was not found in PATH") != std::string::npos;
  });
}

}  // namespace quenrith::optimizer
