// decoding_model: generation speed predicted from the bytes each token reads.
//
// Generating one token reads every weight once, and the KV cache, so on any device its time
// is bounded below by those bytes over the memory bandwidth. The model splits the weights and
// the cache between the layers offloaded to the GPU and those left on the processor, adds the
// two devices' times, and divides by an efficiency (the share of the bound a runtime reaches).
// Where the runtime's processor kernels are known, the processor's time also holds what its
// cores spend computing on each weight (CpuCores). Prompt processing is bounded by compute
// instead (prompt_model.hpp). Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/enums.hpp"
#include "core/records.hpp"

namespace quenrith::optimizer {

// What published llama.cpp runs reach of the bandwidth bound.
// GPU: an RTX 3080 (760 GB/s) runs Llama 3.1 8B at Q4_K_M (about 4.9 GB of weights) at about
// 112 tokens/s in llama-bench, where the bound is about 154: 0.73.
inline constexpr double kDefaultGpuEfficiency = 0.73;
// Processor, when only its bandwidth is known: on a Raspberry Pi 5, llama-bench's decoding moved
// the weights at 84 to 91 % of the read-only streaming bandwidth measured on the same board with
// four threads (11.6 GB/s), figures posted to llama.cpp's tracker: 0.85 of a measured read
// bandwidth such as ours.
inline constexpr double kDefaultCpuEfficiency = 0.85;
// Processor, when its cores are modelled (CpuCores): what the bandwidth form's efficiency stood
// for, the cores' own limits, is then in the model itself.
inline constexpr double kDefaultCpuCoreEfficiency = 1.0;

// How the processor's cores decode, where the runtime's kernels are known. Decoding reads the
// weights (at the whole machine's bandwidth when every core has a thread, else at what that
// many cores read, each no faster than one core alone) and spends its kernels' time on each
// weight, spread over the threads; the two hardly overlap. On few cores the kernels' time is as
// large as the reading's, which is why bandwidth alone over-predicts there. More threads than
// cores slow it down by their ratio.
struct CpuCores {
  std::uint32_t threads = 0;          // decoding threads
  std::uint32_t core_count = 0;       // the processor's usable cores
  double single_core_gb_per_s = 0.0;  // decimal GB/s one core reads alone
  double seconds_per_weight = 0.0;    // one core's kernel time per weight
};

struct DecodeInputs {
  double weight_bytes = 0.0;      // every weight at the quantisation's stored size
  // The whole KV cache at the context length: what a token reads once the context is full (a
  // windowed layer's cache never holds more than its window and a micro-batch).
  double kv_cache_bytes = 0.0;
  double weight_count = 0.0;      // the weights themselves; needed with `cpu_cores`
  std::uint32_t block_count = 0;  // the layers weights and cache split over; 0 when unknown
  std::uint32_t gpu_layers = 0;   // layers on the GPU; beyond the block count means all
  std::optional<double> cpu_gb_per_s;  // decimal GB/s, all cores reading
  std::optional<double> gpu_gb_per_s;
  std::optional<CpuCores> cpu_cores;   // absent: the processor is bandwidth over an efficiency
  // Absent: kDefaultCpuCoreEfficiency with `cpu_cores`, else kDefaultCpuEfficiency.
  std::optional<double> cpu_efficiency;
  double gpu_efficiency = kDefaultGpuEfficiency;
};

struct DecodePrediction {
  double gpu_bytes = 0.0;  // read from GPU memory per token
  double cpu_bytes = 0.0;  // read from main memory per token
  std::optional<double> tokens_per_sec;        // absent when a bandwidth it needs is unknown
  std::optional<double> bound_tokens_per_sec;  // every byte at the devices' full bandwidth
  std::string unknown;                         // why it is absent; empty when present
};

// With an unknown block count, any GPU layer puts everything on the GPU. A device that reads
// nothing needs no bandwidth. Non-positive bytes or efficiencies give no prediction.
DecodePrediction predict_decoding(const DecodeInputs& inputs);

// Cycles one core of llama.cpp's processor backend spends per weight while decoding, beside
// reading it, on the processor they were first measured on (kernel_figures.hpp, the AVX-512
// table); what a prediction uses when it is given no figures of its own. Absent for runtimes
// whose kernels have no figure (the processor is then modelled by its bandwidth alone).
std::optional<double> cpu_cycles_per_weight(core::RuntimeKind runtime, core::QuantizationStrategy quantization);

// The inverse of the processor's part of predict_decoding: the kernel time per weight (seconds,
// one core) with which `inputs`, all on the processor, decode at `tokens_per_sec`; the given
// cores' `seconds_per_weight` is ignored. Absent without the cores' figures and the bandwidth,
// or when reading the bytes alone takes longer than the measured token (the caches served part
// of the weights, or the bandwidth was measured low).
std::optional<double> seconds_per_weight_for(const DecodeInputs& inputs, double tokens_per_sec);

// The efficiency a prediction uses when no calibration names one.
double default_cpu_efficiency(bool cores_modelled);

// Bytes of `params` weights at `quantization`'s GGUF size (core/weights.hpp).
double weight_bytes(std::uint64_t params, core::QuantizationStrategy quantization);

// The KV cache llama.cpp allocates for the model at `context_length` with its defaults (F16
// cells, a micro-batch of 512), both caches of a model with sliding-window layers together
// (core/kv_cache.hpp); absent where that is.
std::optional<double> kv_cache_bytes(const core::ModelIR& ir, std::uint32_t context_length);

}  // namespace quenrith::optimizer
