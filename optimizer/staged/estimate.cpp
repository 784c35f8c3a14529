/*
 * Judges runtimes and configurations by fixed rules and formulas instead of measurements. The
 * hardware and the model are first condensed into two small summaries, from which
 * preselect_runtimes keeps and ranks the runtimes that suit the format and the GPU. Separately,
 * estimate_config turns one configuration into speed, latency and peak memory.
 * apply_llamacpp_estimates works on finished benchmark outcomes and fills in estimates through the
 * functions its caller supplies, but only when every llama.cpp run failed because the tool was
 * missing.
 */
#include "optimizer/staged/estimate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "core/quantization_kinds.hpp"
#include "core/edition.hpp"
#include "core/runtime_error.hpp"
#include "core/weights.hpp"

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;
using core::RuntimeKind;

// Speed relative to Q4_K_M at 1.0. The return after the switch serves values outside the
// enumerators and gives the slowest figure.
double speed_factor(QuantizationStrategy q) {
  switch (q) {
    case QuantizationStrategy::F16: return 0.28;
    case QuantizationStrategy::Q8_0: return 0.55;
    case QuantizationStrategy::Q4_K_M: return 1.0;
    case QuantizationStrategy::Q4_0: return 0.95;
    case QuantizationStrategy::Int8: return 0.55;
    case QuantizationStrategy::Int4: return 1.0;
    // Between the figures above, by bits per weight: only measurements order these.
    case QuantizationStrategy::Q6_K: return 0.7;
    case QuantizationStrategy::Q5_K_M: return 0.85;
    case QuantizationStrategy::Q3_K_M: return 1.05;
    case QuantizationStrategy::Q4_K_S:
    case QuantizationStrategy::IQ4_XS: return 1.0;
    case QuantizationStrategy::IQ4_NL: return 0.95;
    case QuantizationStrategy::IQ3_M: return 1.05;
    case QuantizationStrategy::Q4_K_M_imatrix:
    case QuantizationStrategy::Q4_K_S_imatrix:
    // An importance matrix does not change the estimated speed. plain_kind must return a kind with
    // its own figure above, or this recursion would not end.
    case QuantizationStrategy::Q3_K_M_imatrix: return speed_factor(core::plain_kind(q));
  }
  return 0.28;
}

double simd_factor(core::SimdLevel level) {
  switch (level) {
    case core::SimdLevel::None: return 0.8;
    case core::SimdLevel::AVX: return 1.0;
    case core::SimdLevel::AVX2: return 1.2;
    case core::SimdLevel::AVX512: return 1.5;
  }
  return 0.8;
}

struct PreselectionRow {
  RuntimeKind runtime;
  int score;
};

}  // namespace

HardwareSummary hardware_summary(const core::HardwareProfile& hw) {
  HardwareSummary summary;
  summary.ram_available_mib = hw.ram.available_mb;
  summary.core_count = hw.cpu.core_count;
  summary.simd_level = hw.cpu.simd_level;
  if (hw.gpu) {
    summary.gpu_vram_mib = hw.gpu->vram_mb;
    summary.compute_capability = hw.gpu->compute_capability;
    summary.has_gpu = true;
    summary.is_nvidia = hw.gpu->vendor == core::GpuVendor::Nvidia;
  }
  return summary;
}

WorkloadProfile workload_profile(const core::ModelInfo& model, const HardwareSummary& summary) {
  WorkloadProfile profile;
  profile.param_count = model.ir.param_count;
  // The reader's footprint is in MiB and the fallback in decimal MB (4.9 % apart). Both stay as
  // they are: the fallback only serves a description that has a parameter count but no
  // footprint, which the readers never produce, and the thresholds were tuned on the MiB figure.
  if (model.ir.memory_footprint_mb) {
    profile.fp16_size_known = true;
    profile.fp16_size_mb = *model.ir.memory_footprint_mb;
  } else if (model.ir.param_count) {
    profile.fp16_size_known = true;
    profile.fp16_size_mb = core::weight_mb(*model.ir.param_count, core::QuantizationStrategy::F16);
  }
  // With 8192 MiB of VRAM the limit is 2457.6, so a cache of 2500 counts as pressure; one exactly
  // at the limit does not, nor does an unknown cache size. Free RAM is used only when no VRAM
  // figure exists.
  const double kv_limit = summary.gpu_vram_mib ? static_cast<double>(*summary.gpu_vram_mib) * 0.3
                                              : static_cast<double>(summary.ram_available_mib) * 0.2;
  profile.kv_pressure = model.ir.kv_cache_size_mb && *model.ir.kv_cache_size_mb > kv_limit;
  profile.workload = classify_workload(model);
  return profile;
}

std::vector<RuntimeKind> preselect_runtimes(const HardwareSummary& summary, const WorkloadProfile& profile,
                                            core::ModelFormat format, core::LineSink& sink) {
  // The list is never empty: GGUF keeps two runtimes and any other format at least OnnxRuntime,
  // which the search space relies on. With an NVIDIA GPU and no elimination the order is TensorRT,
  // OnnxRuntime, vLLM.
  std::vector<PreselectionRow> kept;
  const auto eliminate = [&sink](RuntimeKind runtime, std::string_view reason) {
    sink.line(fmt::format("[Stage 3/4] Eliminated {}: {}", core::to_text(runtime), reason));
  };
  if (format == core::ModelFormat::GGUF) {
    kept.push_back({RuntimeKind::LlamaCpp, 10});
    kept.push_back({RuntimeKind::Ollama, 8});
  } else {
    kept.push_back({RuntimeKind::OnnxRuntime, 8});
    if (summary.has_gpu && summary.is_nvidia) {
      kept.push_back({RuntimeKind::TensorRT, 10});
    } else {
      eliminate(RuntimeKind::TensorRT, "TensorRT requires NVIDIA GPU");
    }
    if (!summary.has_gpu) {
      // This case is a GPU whose memory is unknown or 0. Unknown memory has pressure judged
      // against free RAM; a figure of 0 makes any cache above zero count as pressure.
      eliminate(RuntimeKind::Vllm, "vLLM requires a GPU");
    } else if (profile.kv_pressure && summary.gpu_vram_mib.value_or(0) == 0) {
      eliminate(RuntimeKind::Vllm, "vLLM cannot handle KV pressure without VRAM");
    } else {
      kept.push_back({RuntimeKind::Vllm, 7});
    }
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const PreselectionRow& a, const PreselectionRow& b) { return a.score > b.score; });
  std::vector<RuntimeKind> runtimes;
  for (const PreselectionRow& row : kept) runtimes.push_back(row.runtime);
  return runtimes;
}

// For 8 cores with AVX2, 4 threads and Q4_K_M, efficiency is 0.5 × 0.8 + 0.2 = 0.6 and the base 8
// × 2 × 1.0 × 1.2 = 19.2, giving 11.52 tokens per second. Offloading 33 layers multiplies that by
// 5, to 57.6. Threads beyond the core count add nothing, and GPU layers count only if the profile
// has a GPU.
double estimate_tokens_per_sec(const core::RuntimeConfig& config, const core::HardwareProfile& hw) {
  const double cores = static_cast<double>(hw.cpu.core_count);
  // fmin: with 0 cores the ratio is infinite (or 0/0), and either way the efficiency is 1.
  const double efficiency = std::fmin(static_cast<double>(config.threads) / cores, 1.0) * 0.8 + 0.2;
  // The divisor is a fixed typical depth, whatever the model's own layer count.
  const double gpu_boost =
      hw.gpu && config.gpu_layers != 0 ? static_cast<double>(config.gpu_layers) / 33.0 * 4.0 + 1.0 : 1.0;
  const double base = cores * 2.0 * speed_factor(config.quantization) * simd_factor(hw.cpu.simd_level);
  return efficiency * base * gpu_boost;
}

core::BenchmarkResult estimate_config(const core::RuntimeConfig& config, const core::ModelInfo& model,
                                        const core::HardwareProfile& hw) {
  // The same mix of units as in workload_profile, for the same reason.
  double weights = 0.0;
  // The footprint describes F16 weights and is scaled down to the quantisation, while weight_mb
  // already takes the quantisation into account. With neither figure the weights count as 0.
  if (model.ir.memory_footprint_mb) {
    weights = *model.ir.memory_footprint_mb * core::share_of_f16(config.quantization);
  } else if (model.ir.param_count) {
    weights = core::weight_mb(*model.ir.param_count, config.quantization);
  }
  std::uint64_t peak = core::saturating_u64(weights);
  // The cache is added unscaled, whatever the quantisation, and the saturating sum cannot wrap
  // round to a small peak.
  if (model.ir.kv_cache_size_mb) peak = core::saturating_add(peak, core::saturating_u64(*model.ir.kv_cache_size_mb));

  const double tokens_per_sec = estimate_tokens_per_sec(config, hw);
  return core::BenchmarkResult{
      .tokens_per_sec = tokens_per_sec,
      .latency_ms = 1000.0 / tokens_per_sec,
      .peak_memory_mb = peak,
  };
}

// Searches the whole error chain, so a NotInstalled wrapped in further context is still found.
bool llamacpp_missing(const core::Error& error) { return core::find_in_chain<core::NotInstalled>(error) != nullptr; }

// All or nothing, so measured and estimated llama.cpp figures are never mixed: if two runs lacked
// the tool and a third failed for another reason, all three outcomes come back unchanged and no
// line is printed.
std::vector<BenchmarkOutcome> apply_llamacpp_estimates(std::vector<BenchmarkOutcome> results,
                                                       const core::ModelInfo& model,
                                                       const core::HardwareProfile& hw,
                                                       const LlamaCppStandIn& stand_in,
                                                       const core::Edition& edition, core::LineSink& sink) {
  bool any = false;
  for (const BenchmarkOutcome& outcome : results) {
    if (outcome.config.runtime != RuntimeKind::LlamaCpp) continue;
    any = true;
    // The success test comes first because error() may only be read when there is no value.
    if (outcome.result || !stand_in.missing(outcome.result.error())) return results;
  }
  if (!any) return results;

  sink.line(fmt::format("{}llama-cli not found \u2014 using hardware-aware estimates for GGUF configs",
                        edition.log_prefix()));
  // Outcomes of other runtimes, and the order of the list, stay as they were.
  for (BenchmarkOutcome& outcome : results) {
    if (outcome.config.runtime == RuntimeKind::LlamaCpp) outcome.result = stand_in.estimate(outcome.config, model, hw);
  }
  return results;
}

}  // namespace quenrith::optimizer
