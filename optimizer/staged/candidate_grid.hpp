// Candidate grid: every runtime configuration worth benchmarking for one model on one machine.
//
// Pure functions of a HardwareProfile and a ModelInfo: no file, process or clock, and the same
// inputs always give the same list in the same order. Also home to two small rules shared with
// the estimator and the Bayesian search: the weights' size (from core/weights.hpp's table) and
// the workload classification of a model. The ingredient rules (pairs, threads,
// GPU layers, batch size) are public so the search can reuse them and tests can pin them.
// These are the current edition's rules; the earlier edition's grid is a separate function.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/enums.hpp"
#include "core/records.hpp"
#include "core/weights.hpp"

namespace quenrith::optimizer {

enum class WorkloadKind { MemoryBound, ComputeBound, Balanced };

}  // namespace quenrith::optimizer

template <>
struct quenrith::core::EnumTexts<quenrith::optimizer::WorkloadKind> {
  static constexpr std::array<std::string_view, 3> texts{"MemoryBound", "ComputeBound", "Balanced"};
};

namespace quenrith::optimizer {

// Feed-forward length over hidden size, in integer division: above 7 ComputeBound, 3 to 7
// Balanced, below 3 MemoryBound; Balanced when either figure is missing or the width is 0.
WorkloadKind classify_workload(const core::ModelInfo& model);
// Nominal bytes per weight (core/weights.hpp): F16 2, Q8_0 and Int8 1, the 4-bit kinds 0.5.
using core::bytes_per_param;

// The weights' size in decimal megabytes (10^6 bytes): param_count × bytes_per_param(q) / 10^6;
// absent without a parameter count.
std::optional<double> weights_mb(const core::ModelInfo& model, core::QuantizationStrategy q);

struct CandidatePair {
  core::RuntimeKind runtime;
  core::QuantizationStrategy quantization;
  friend bool operator==(const CandidatePair&, const CandidatePair&) = default;
};

// The ordered (runtime, quantisation) pairs before the memory filter.
std::vector<CandidatePair> candidate_pairs(const core::HardwareProfile& hw, const core::ModelInfo& model);

// Half, once and twice the core count, each 0 made 1 and capped at 64; ascending, no duplicates.
std::vector<std::uint32_t> thread_values(std::uint32_t core_count);

// The offload ceiling n: 0 without a GPU (`vram_mib` absent); with a parameter count the share
// of the FP16 weights (in MiB) that fits into VRAM, times 32, floored; without one 16, 32 or 48
// by VRAM size.
std::uint32_t max_gpu_layers(std::optional<std::uint64_t> vram_mib, std::optional<std::uint64_t> param_count);

// { min(n, i × n / 4) : i = 0 … 4 }, ascending, no duplicates; {0} for n = 0.
std::vector<std::uint32_t> gpu_layer_values(std::uint32_t n);

// 512, or 256 when a GPU is present and the KV cache exceeds 30 % of its memory.
std::uint32_t grid_batch_size(const core::HardwareProfile& hw, const core::ModelInfo& model);

// The memory filter and the layout shared by both editions' grids: with a GPU and a parameter
// count, pairs whose weights exceed 90 % of VRAM are dropped (equal passes); then pairs
// outermost, thread counts, GPU layer counts innermost, in list order.
std::vector<core::RuntimeConfig> assemble_grid(std::vector<CandidatePair> pairs, const core::HardwareProfile& hw,
                                               const core::ModelInfo& model, const std::vector<std::uint32_t>& layers,
                                               std::uint32_t batch_size);

// The whole grid: surviving pairs outermost, then threads, then GPU layers, all ascending.
// With a GPU and a parameter count, pairs whose weights exceed 90 % of VRAM are dropped (equal
// passes). Never fails; may be empty.
std::vector<core::RuntimeConfig> generate_candidates(const core::HardwareProfile& hw,
                                                     const core::ModelInfo& model);

}  // namespace quenrith::optimizer
