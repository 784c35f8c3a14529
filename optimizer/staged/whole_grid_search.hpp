// The earlier edition's candidate grid and estimate, where its rules differ from the current ones.
//
// Grid: fixed runtime/quantisation pairs (no workload classification), GPU layer counts 0, 10,
// 20 and 33 whenever a GPU is present, batch size 512; thread counts and the memory filter are
// the current ones. Estimate: the current throughput and latency, peak memory the weights alone.
// The llama-cli rule recognises a missing tool by the words of its message.
#pragma once

#include <vector>

#include "core/records.hpp"
#include "optimizer/staged/estimate.hpp"
#include "optimizer/staged/outcome.hpp"
#include "core/progress.hpp"

namespace quenrith::optimizer {

// A GPU is present and its compute capability is known with a major version of 7 or more.
bool has_trt_capable_gpu(const core::HardwareProfile& hw);

std::vector<core::RuntimeConfig> whole_grid_candidates(const core::HardwareProfile& hw,
                                                             const core::ModelInfo& model);

// Peak memory is param_count × bytes per weight / 10^6 (0 without a parameter count).
core::BenchmarkResult whole_grid_estimate(const core::RuntimeConfig& config, const core::ModelInfo& model,
                                                const core::HardwareProfile& hw);

// A message in the chain contains "was not found in PATH": the earlier rules recognise a missing
// program by the words of its message.
bool whole_grid_llamacpp_missing(const core::Error& error);

inline constexpr LlamaCppStandIn kWholeGridLlamaCppStandIn{&whole_grid_llamacpp_missing, &whole_grid_estimate};

}  // namespace quenrith::optimizer
