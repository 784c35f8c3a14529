// decoding_model: generation speed predicted from the bytes each token reads.
//
// Generating one token reads every weight once, and the KV cache, so on any device its time
// is bounded below by those bytes over the memory bandwidth. The model splits the weights and
// the cache between the layers offloaded to the GPU and those left on the processor, adds the
// two devices' times, and divides by an efficiency (the share of the bound a runtime reaches).
// Prompt processing is bounded by compute instead and is not predicted here. Pure functions;
// safe from any thread.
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
// Processor: on a Raspberry Pi 5, llama-bench's decoding moved the weights at 84 to 91 % of
// the read-only streaming bandwidth measured on the same board with four threads (11.6 GB/s),
// figures posted to llama.cpp's tracker: 0.85 of a measured read bandwidth such as ours.
inline constexpr double kDefaultCpuEfficiency = 0.85;

struct DecodeInputs {
  double weight_bytes = 0.0;      // every weight at the quantisation's stored size
  double kv_cache_bytes = 0.0;    // the whole KV cache at the context length
  std::uint32_t block_count = 0;  // the layers weights and cache split over; 0 when unknown
  std::uint32_t gpu_layers = 0;   // layers on the GPU; beyond the block count means all
  std::optional<double> cpu_gb_per_s;  // decimal GB/s
  std::optional<double> gpu_gb_per_s;
  double cpu_efficiency = kDefaultCpuEfficiency;
  double gpu_efficiency = kDefaultGpuEfficiency;
};

struct DecodePrediction {
  double gpu_bytes = 0.0;  // read from GPU memory per token
  double cpu_bytes = 0.0;  // read from main memory per token
  std::optional<double> tokens_per_sec;        // absent when a bandwidth it needs is unknown
  std::optional<double> bound_tokens_per_sec;  // the same at efficiency 1
  std::string unknown;                         // why it is absent; empty when present
};

// With an unknown block count, any GPU layer puts everything on the GPU. A device that reads
// nothing needs no bandwidth. Non-positive bytes or efficiencies give no prediction.
DecodePrediction predict_decoding(const DecodeInputs& inputs);

// Bytes of `params` weights at `quantization`'s GGUF size (bits_per_weight in
// quantized_copies.hpp).
double weight_bytes(std::uint64_t params, core::QuantizationStrategy quantization);

// 2 (keys and values) × blocks × KV heads × head width × context × 2 bytes (F16 entries, as
// llama.cpp stores them by default); absent without blocks, width and heads. The KV head
// count defaults to the head count, as in the model's own metadata.
std::optional<double> kv_cache_bytes(const core::ModelIR& ir, std::uint32_t context_length);

}  // namespace quenrith::optimizer
