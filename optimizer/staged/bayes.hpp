// Bayesian search: Stage 4's short, deterministic, model-based search over estimates.
//
// Twelve configurations are scored in all: five from a Halton design, then seven proposed by a
// tree-structured Parzen estimator that prefers points resembling the best scores so far. The
// objective is the hardware-aware estimate, so the search starts no program. The only
// randomness is a seeded 64-bit linear congruential generator whose float conversion is done
// here, bit for bit, so the same inputs print the same lines and give the same answer on every
// run and machine. Progress lines go to the caller's sink, one complete line per event.
// Everything lives for one call; nothing is shared.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "optimizer/staged/estimate.hpp"
#include "core/progress.hpp"
#include "optimizer/staged/candidate_grid.hpp"

namespace quenrith::optimizer {

inline constexpr std::uint32_t kInitialSamples = 5;
inline constexpr std::uint32_t kRefinementIterations = 7;
inline constexpr std::uint32_t kCandidatesPerIteration = 24;

// The five axes, in point order: runtime, quantisation, GPU layers, threads, batch size.
struct SearchSpace {
  std::vector<core::RuntimeKind> runtimes;             // preselection order, never empty
  std::vector<core::QuantizationStrategy> quantizations;  // 1 to 3 values
  std::uint32_t max_gpu_layers = 0;                    // the layer axis is 0 … max_gpu_layers
  std::vector<std::uint32_t> threads;
  std::vector<std::uint32_t> batch_sizes;
};

// The quantisations worth searching for a format and workload, without those whose weights
// would not fit into 80 % of free RAM (only when the parameter count is known); Q4_K_M when
// none is left.
std::vector<core::QuantizationStrategy> search_quantizations(core::ModelFormat format, WorkloadKind workload,
                                                             std::optional<std::uint64_t> param_count,
                                                             std::uint64_t ram_available_mib);

// `runtimes` is the preselection's answer and must not be empty.
SearchSpace build_search_space(std::vector<core::RuntimeKind> runtimes, const core::ModelInfo& model,
                               const HardwareSummary& summary);

// Five coordinates in [0, 1), one per axis.
using Point = std::array<double, 5>;

struct Observation {
  Point point;
  double score;  // estimated tokens per second
};

// Every list axis of `space` must hold at least one value.
core::RuntimeConfig point_to_config(const SearchSpace& space, const Point& point);

// Digits of `index` in `base` mirrored behind the radix point.
double radical_inverse(std::uint64_t index, std::uint32_t base);
// The Halton point for `index` (1-based) with bases 2, 3, 5, 7, 11.
Point halton_point(std::uint64_t index);
// Five successive generator states from `seed`, each as (state >> 12) × 2^-52.
Point seeded_point(std::uint64_t seed);

// Kernel density of `points` at `x`: Gaussian kernels, a fixed bandwidth for one point, a
// Scott-style per-axis bandwidth for more, 1e-10 for none.
double parzen_density(std::span<const Observation> points, const Point& x);

// The point to evaluate at refinement iteration `k` (0-based) given the observations so far.
Point propose_point(std::span<const Observation> observations, std::uint32_t k);

struct SearchOutcome {
  std::optional<core::OptimizationResult> best;  // the highest estimate, with its metrics
  std::vector<std::string> failure_reasons;      // innermost cause of each failed evaluation
};

using Objective = std::function<core::Result<core::BenchmarkResult>(const core::RuntimeConfig&)>;

// The search loop with any objective (tests use failing ones).
SearchOutcome bayesian_search(const SearchSpace& space, const Objective& objective, core::LineSink& sink);

// The search loop scoring each configuration with `estimate_config`.
SearchOutcome bayesian_search(const SearchSpace& space, const core::ModelInfo& model,
                              const core::HardwareProfile& hw, core::LineSink& sink);

}  // namespace quenrith::optimizer
