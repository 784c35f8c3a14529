/*
 * Splits the bytes read per token between GPU and processor, checks that each figure the division
 * needs is known, then adds up the two devices' times. Every early return keeps the byte split and
 * leaves both speeds absent with one reason. The two size functions give figures a caller can put
 * into the inputs; the prediction does not call them.
 */
#include "optimizer/decoding_model.hpp"

#include <algorithm>

#include "optimizer/quantized_copies.hpp"

namespace quenrith::optimizer {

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

  // The negated comparison also turns away NaN. Past this check the total is positive, so at least
  // one device has bytes to read.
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
  // Both must be positive, even when one of the devices reads nothing.
  if (!(inputs.cpu_efficiency > 0.0) || !(inputs.gpu_efficiency > 0.0)) {
    prediction.unknown = "no efficiency for this runtime";
    return prediction;
  }
  double bound_seconds = 0.0;
  double seconds = 0.0;
  // The checks above make the bandwidth present wherever the bytes are positive, so it is
  // dereferenced only inside these branches.
  if (prediction.gpu_bytes > 0.0) {
    const double t = prediction.gpu_bytes / (*inputs.gpu_gb_per_s * 1e9);
    bound_seconds += t;
    seconds += t / inputs.gpu_efficiency;
  }
  if (prediction.cpu_bytes > 0.0) {
    const double t = prediction.cpu_bytes / (*inputs.cpu_gb_per_s * 1e9);
    bound_seconds += t;
    seconds += t / inputs.cpu_efficiency;
  }
  prediction.bound_tokens_per_sec = 1.0 / bound_seconds;
  prediction.tokens_per_sec = 1.0 / seconds;
  return prediction;
}

double weight_bytes(std::uint64_t params, core::QuantizationStrategy quantization) {
  return static_cast<double>(params) * bits_per_weight(quantization) / 8.0;
}

std::optional<double> kv_cache_bytes(const core::ModelIR& ir, std::uint32_t context_length) {
  // A head count of zero is refused because the head width divides by it.
  if (!ir.layer_count || !ir.hidden_size || !ir.attention_head_count || *ir.attention_head_count == 0) {
    return std::nullopt;
  }
  const double head_width = static_cast<double>(*ir.hidden_size) / static_cast<double>(*ir.attention_head_count);
  const double kv_heads = static_cast<double>(ir.attention_head_count_kv.value_or(*ir.attention_head_count));
  // 32 blocks, 8 KV heads of width 4096 / 32 = 128 and a context of 4096 give 536,870,912 bytes.
  return 2.0 * static_cast<double>(*ir.layer_count) * kv_heads * head_width * static_cast<double>(context_length) * 2.0;
}

}  // namespace quenrith::optimizer
