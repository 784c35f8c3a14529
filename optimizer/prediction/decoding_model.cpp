/*
 * Estimates decoding speed by splitting the bytes a token reads between GPU and processor, timing
 * each part and inverting the summed time. The processor's part takes one of two forms: bytes over
 * bandwidth, or, when the core figures are complete, reading time plus kernel time shared by the
 * busy cores. seconds_per_weight_for solves the second form backwards from a measured speed, so
 * its reading and thread terms have to stay in step with predict_decoding. The remaining functions
 * supply defaults and sizes for the inputs.
 */
#include "optimizer/prediction/decoding_model.hpp"

#include <algorithm>

#include "core/kv_cache.hpp"
#include "core/weights.hpp"
#include "optimizer/prediction/kernel_figures.hpp"

namespace quenrith::optimizer {
namespace {


}  // namespace

// The byte split is filled in before any check, so a result that carries an `unknown` reason still
// reports it.
DecodePrediction predict_decoding(const DecodeInputs& inputs) {
  DecodePrediction prediction;
  const double total = std::max(inputs.weight_bytes, 0.0) + std::max(inputs.kv_cache_bytes, 0.0);
  double gpu_share = 0.0;
  if (inputs.block_count == 0) {
    gpu_share = inputs.gpu_layers > 0 ? 1.0 : 0.0;
  } else {
    // Layers count as equal in size: 8 of 32 put a quarter of the bytes on the GPU, and 40 of 32
    // are capped at all of them.
    gpu_share = static_cast<double>(std::min(inputs.gpu_layers, inputs.block_count)) /
                static_cast<double>(inputs.block_count);
  }
  prediction.gpu_bytes = total * gpu_share;
  // Taken as the remainder, so a full GPU share leaves exactly 0 here and no processor bandwidth
  // is required.
  prediction.cpu_bytes = total - prediction.gpu_bytes;

  // A known cache alone is not enough. Positive weight bytes also ensure that at least one device
  // has time to add, which keeps the final divisions from dividing by zero.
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
  // One missing figure is enough to select the bandwidth form, and the default efficiency follows
  // that choice.
  const bool cores_modelled = cores && cores->threads > 0 && cores->single_core_gb_per_s > 0.0 &&
                              cores->seconds_per_weight > 0.0 && inputs.weight_count > 0.0;
  const double cpu_efficiency = inputs.cpu_efficiency.value_or(default_cpu_efficiency(cores_modelled));
  if (!(cpu_efficiency > 0.0) || !(inputs.gpu_efficiency > 0.0)) {
    prediction.unknown = "no efficiency for this runtime";
    return prediction;
  }
  // The first sum takes full bandwidth, the second includes efficiencies and core limits. Device
  // times add up because a token passes through both parts in turn.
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
      // With an unknown core count every thread counts as running, and the next test then grants
      // the full bandwidth.
      const std::uint32_t busy = cores->core_count == 0 ? cores->threads : std::min(cores->threads, cores->core_count);
      const double threads = static_cast<double>(busy);
      // With 10 GB/s per core and 50 for the machine, 2 of 8 cores read 20 GB/s, and 6 of 8 are
      // capped at 50.
      const double reading = busy >= cores->core_count
                                 ? all_cores
                                 : std::min(all_cores, threads * cores->single_core_gb_per_s * 1e9);
      const double cpu_weights = inputs.weight_count * (1.0 - gpu_share);
      // Threads beyond the cores take turns on them, and every operation waits for the last
      // thread: four llama.cpp threads on two cores decoded at 0.45 to 0.54 of two threads' speed.
      const double turns = static_cast<double>(cores->threads) / threads;
      // For 4 GB at 40 GB/s and 8e9 weights at 1e-10 seconds, 8 threads on 8 cores take 0.1 s
      // reading and 0.1 s computing, 5 tokens/s at efficiency 1. Sixteen threads double the time,
      // giving 2.5.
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
  if (runtime != core::RuntimeKind::LlamaCpp && runtime != core::RuntimeKind::Ollama) return std::nullopt;
  // The machine the figures were first measured on; plans take this machine's (the kernel probe).
  static const KernelFigures measured = instruction_set_figures(InstructionSet::Avx512Vnni);
  return measured.of(quantization).decode_cycles_per_weight;
}

std::optional<double> seconds_per_weight_for(const DecodeInputs& inputs, double tokens_per_sec) {
  const std::optional<CpuCores>& cores = inputs.cpu_cores;
  // GPU layers are not looked at: all the bytes count as the processor's.
  if (!(tokens_per_sec > 0.0) || !(inputs.weight_bytes > 0.0) || !(inputs.weight_count > 0.0) || !cores ||
      cores->threads == 0 || !(cores->single_core_gb_per_s > 0.0) || !(inputs.cpu_gb_per_s && *inputs.cpu_gb_per_s > 0.0)) {
    return std::nullopt;
  }
  // predict_decoding's processor time, solved for the kernels' share.
  const double bytes = inputs.weight_bytes + std::max(inputs.kv_cache_bytes, 0.0);
  const double all_cores = *inputs.cpu_gb_per_s * 1e9;
  const std::uint32_t busy = cores->core_count == 0 ? cores->threads : std::min(cores->threads, cores->core_count);
  const double threads = static_cast<double>(busy);
  const double reading =
      busy >= cores->core_count ? all_cores : std::min(all_cores, threads * cores->single_core_gb_per_s * 1e9);
  const double turns = static_cast<double>(cores->threads) / threads;
  // The core form's default applies directly, since only that form has a kernel time to solve for.
  const double efficiency = inputs.cpu_efficiency.value_or(kDefaultCpuCoreEfficiency);
  // Undoes the forward steps in reverse: 5 tokens/s is 0.2 s, less 0.1 s of reading leaves 0.1 s,
  // and times 8 threads over 8e9 weights that is 1e-10 seconds.
  const double kernels = efficiency / tokens_per_sec / turns - bytes / reading;
  if (!(kernels > 0.0)) return std::nullopt;
  return kernels * threads / inputs.weight_count;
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
