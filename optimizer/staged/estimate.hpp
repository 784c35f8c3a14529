// Runtime preselection and the hardware-aware estimate: answers without running any tool.
//
// `hardware_summary` and `workload_profile` condense the profile and the model once per call.
// `preselect_runtimes` keeps the runtimes worth considering for a model format on this machine,
// best first, and reports each elimination as one line. `estimate_config` predicts a
// configuration's throughput, latency and peak memory from core count, SIMD level,
// quantisation, threads and GPU offload; it serves every runtime and never fails.
// `apply_llamacpp_estimates` substitutes estimates when `llama-cli` is missing altogether.
// All functions are pure apart from the lines they hand to the caller's sink.
// These are the current edition's rules; the earlier edition's estimate is a separate function.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/edition.hpp"
#include "core/enums.hpp"
#include "core/records.hpp"
#include "optimizer/staged/outcome.hpp"
#include "core/progress.hpp"
#include "optimizer/staged/candidate_grid.hpp"

namespace quenrith::optimizer {

struct HardwareSummary {
  std::optional<std::uint64_t> gpu_vram_mib;  // present exactly when there is a GPU
  std::uint64_t ram_available_mib = 0;
  std::optional<core::ComputeCapability> compute_capability;
  std::uint32_t core_count = 0;
  bool has_gpu = false;
  bool is_nvidia = false;
  core::SimdLevel simd_level = core::SimdLevel::None;
};

struct WorkloadProfile {
  std::optional<std::uint64_t> param_count;
  bool fp16_size_known = false;
  double fp16_size_mb = 0.0;  // memory_footprint_mb (MiB), else param_count × 2 / 10^6 (MB)
  bool kv_pressure = false;   // the KV cache exceeds 30 % of VRAM, or 20 % of free RAM without a GPU
  WorkloadKind workload = WorkloadKind::Balanced;
};

HardwareSummary hardware_summary(const core::HardwareProfile& hw);

WorkloadProfile workload_profile(const core::ModelInfo& model, const HardwareSummary& summary);

// GGUF: LlamaCpp, Ollama. ONNX: TensorRT (NVIDIA only), OnnxRuntime, Vllm (GPU needed, and
// usable VRAM under KV pressure), ordered by score, highest first. Each eliminated runtime is
// reported as "[Stage 3/4] Eliminated {runtime}: {reason}".
std::vector<core::RuntimeKind> preselect_runtimes(const HardwareSummary& summary, const WorkloadProfile& profile,
                                                  core::ModelFormat format, core::LineSink& sink);

// Tokens per second only: thread efficiency × (cores × 2 × speed(q) × SIMD factor) × GPU boost.
// 0 cores give 0.
double estimate_tokens_per_sec(const core::RuntimeConfig& config, const core::HardwareProfile& hw);

// The full estimate: tokens per second, latency 1000 / tokens per second, and peak memory
// = weights for the quantisation plus the KV cache, in MB, saturating.
core::BenchmarkResult estimate_config(const core::RuntimeConfig& config, const core::ModelInfo& model,
                                        const core::HardwareProfile& hw);

// A NotInstalled sits somewhere in the chain of a failed benchmark.
bool llamacpp_missing(const core::Error& error);

// How a pipeline recognises that llama.cpp's program is missing from a failed benchmark, and
// the estimate it stands in for the run.
struct LlamaCppStandIn {
  bool (*missing)(const core::Error& error);
  core::BenchmarkResult (*estimate)(const core::RuntimeConfig& config, const core::ModelInfo& model,
                                    const core::HardwareProfile& hw);
};

inline constexpr LlamaCppStandIn kLlamaCppStandIn{&llamacpp_missing, &estimate_config};

// When there is at least one LlamaCpp outcome and every one failed as `stand_in.missing` tells,
// says so in one line (with the edition's prefix) and replaces those outcomes by
// `stand_in.estimate`; the order and every other outcome stay as they were. Otherwise returns
// the list untouched.
std::vector<BenchmarkOutcome> apply_llamacpp_estimates(std::vector<BenchmarkOutcome> results,
                                                       const core::ModelInfo& model,
                                                       const core::HardwareProfile& hw,
                                                       const LlamaCppStandIn& stand_in,
                                                       const core::Edition& edition, core::LineSink& sink);

}  // namespace quenrith::optimizer
