#include "optimizer/prediction/decoding_model.hpp"

#include <algorithm>

#include "core/kv_cache.hpp"
#include "core/weights.hpp"

namespace quenrith::optimizer {
namespace {

// Cycles per weight of llama.cpp's processor kernels while decoding, beside the reading. No
// published figure separates the two, so these were measured: llama-bench (llama.cpp from
// llama-cpp-python 0.3.36, built for the host) decoding 128 tokens of a 487-million-parameter
// llama model on both cores of a two-core AVX-512 Xeon virtual machine at 3.5 GHz, three rounds,
// each against a fresh measurement of the read bandwidth (16 to 21 GB/s) and of the clock:
// what the measured time per token left after the reading, times the threads and the clock,
// over the weights; the median of the rounds. Q4_0 30 to 31 tokens/s, Q4_K_M 31 to 35, Q8_0 20
// to 21, F16 13 to 14. Other processors' kernels differ; a measured run calibrates them.
constexpr double kF16CyclesPerWeight = 0.25;
constexpr double kQ8_0CyclesPerWeight = 0.24;
constexpr double kQ4_K_MCyclesPerWeight = 0.20;
constexpr double kQ4_0CyclesPerWeight = 0.23;

}  // namespace

DecodePrediction predict_decoding(const DecodeInputs& inputs) {
  DecodePrediction prediction;
  const double total = std::max(inputs.weight_bytes, 0.0) + std::max(inputs.kv_cache_bytes, 0.0);
  double gpu_share = 0.0;
  if (inputs.block_count == 0) {
    gpu_share = inputs.gpu_layers > 0 ? 1.0 : 0.0;
  } else {
    gpu_share = static_cast<double>(std::min(inputs.gpu_layers, inputs.block_count)) /
                static_cast<double>(inputs.block_count);
  }
  prediction.gpu_bytes = total * gpu_share;
  prediction.cpu_bytes = total - prediction.gpu_bytes;

  if (!(inputs.weight_bytes > 0.0)) {
    prediction.unknown = "the weights' size is unknown";
    return prediction;
  }
  if (prediction.gpu_bytes > 0.0 && !(inputs.gpu_gb_per_s && *inputs.gpu_gb_per_s > 0.0)) {
    prediction.unknown = "the GPU's memory bandwidth is unknown";
    return prediction;
  }
  if (prediction.cpu_bytes > 0.0 && !(inputs.cpu_gb_per_s && *inputs.cpu_gb_per_s > 0.0)) {
    prediction.unknown = "the processor's memory bandwidth is unknown";
    return prediction;
  }
  const std::optional<CpuCores>& cores = inputs.cpu_cores;
  const bool cores_modelled = cores && cores->threads > 0 && cores->single_core_gb_per_s > 0.0 &&
                              cores->seconds_per_weight > 0.0 && inputs.weight_count > 0.0;
  const double cpu_efficiency = inputs.cpu_efficiency.value_or(default_cpu_efficiency(cores_modelled));
  if (!(cpu_efficiency > 0.0) || !(inputs.gpu_efficiency > 0.0)) {
    prediction.unknown = "no efficiency for this runtime";
    return prediction;
  }
  double bound_seconds = 0.0;
  double seconds = 0.0;
  if (prediction.gpu_bytes > 0.0) {
    const double t = prediction.gpu_bytes / (*inputs.gpu_gb_per_s * 1e9);
    bound_seconds += t;
    seconds += t / inputs.gpu_efficiency;
  }
  if (prediction.cpu_bytes > 0.0) {
    const double all_cores = *inputs.cpu_gb_per_s * 1e9;
    bound_seconds += prediction.cpu_bytes / all_cores;
    if (cores_modelled) {
      const std::uint32_t busy = cores->core_count == 0 ? cores->threads : std::min(cores->threads, cores->core_count);
      const double threads = static_cast<double>(busy);
      const double reading = busy >= cores->core_count
                                 ? all_cores
                                 : std::min(all_cores, threads * cores->single_core_gb_per_s * 1e9);
      const double cpu_weights = inputs.weight_count * (1.0 - gpu_share);
      // Threads beyond the cores take turns on them, and every operation waits for the last
      // thread: four llama.cpp threads on two cores decoded at 0.45 to 0.54 of two threads' speed.
      const double turns = static_cast<double>(cores->threads) / threads;
      seconds += turns * (prediction.cpu_bytes / reading + cpu_weights * cores->seconds_per_weight / threads) /
                 cpu_efficiency;
    } else {
      seconds += prediction.cpu_bytes / all_cores / cpu_efficiency;
    }
  }
  prediction.bound_tokens_per_sec = 1.0 / bound_seconds;
  prediction.tokens_per_sec = 1.0 / seconds;
  return prediction;
}

std::optional<double> cpu_cycles_per_weight(core::RuntimeKind runtime, core::QuantizationStrategy quantization) {
  using core::QuantizationStrategy;
  if (runtime != core::RuntimeKind::LlamaCpp && runtime != core::RuntimeKind::Ollama) return std::nullopt;
  switch (quantization) {
    case QuantizationStrategy::F16: return kF16CyclesPerWeight;
    case QuantizationStrategy::Q8_0:
    case QuantizationStrategy::Int8: return kQ8_0CyclesPerWeight;
    // The other K-quants share Q4_K_M's kernels' figure until measured; a measured run calibrates.
    case QuantizationStrategy::Q4_K_M:
    case QuantizationStrategy::Q6_K:
    case QuantizationStrategy::Q5_K_M:
    case QuantizationStrategy::Q3_K_M: return kQ4_K_MCyclesPerWeight;
    case QuantizationStrategy::Q4_0:
    case QuantizationStrategy::Int4: return kQ4_0CyclesPerWeight;
  }
  return std::nullopt;
}

double default_cpu_efficiency(bool cores_modelled) {
  return cores_modelled ? kDefaultCpuCoreEfficiency : kDefaultCpuEfficiency;
}

double weight_bytes(std::uint64_t params, core::QuantizationStrategy quantization) {
  return core::stored_weight_bytes(params, quantization);
}

std::optional<double> kv_cache_bytes(const core::ModelIR& ir, std::uint32_t context_length) {
  const auto size = core::kv_cache_size(ir, context_length, core::kF16CacheElementBytes, core::kDefaultMicroBatch);
  if (!size) return std::nullopt;
  return size->bytes();
}

}  // namespace quenrith::optimizer
