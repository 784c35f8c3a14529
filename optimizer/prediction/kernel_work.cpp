/*
 * Turns a model's tensor list into weights per kernel family, then into cycles. kernel_work sorts
 * the matrices by the type they get at a quantisation and by how often they run; decode_cycles and
 * prompt_cycles weigh such totals with a processor's figures. Attention is counted apart, from the
 * KV cache's size.
 */
#include "optimizer/prediction/kernel_work.hpp"

#include <numeric>
#include <string_view>

#include "core/kv_cache.hpp"
#include "optimizer/prediction/quantized_size.hpp"

namespace quenrith::optimizer {
namespace {

// Multiplied as doubles, so large shapes cannot overflow an integer.
double elements(const core::TensorInfo& t) {
  return std::accumulate(t.shape.begin(), t.shape.end(), 1.0,
                         [](double product, std::uint64_t d) { return product * static_cast<double>(d); });
}

double sum(const std::array<double, kKernelFamilyCount>& weights) {
  return std::accumulate(weights.begin(), weights.end(), 0.0);
}

// `figure` picks the decoding or the prompt member. A family without weights may lack a figure,
// but one missing figure that is needed makes the whole sum absent, not too small.
std::optional<double> cycles(const std::array<double, kKernelFamilyCount>& weights, const KernelFigures& figures,
                             std::optional<double> KernelFigure::*figure) {
  double total = 0.0;
  for (KernelFamily family : kKernelFamilies) {
    const double w = weights[static_cast<std::size_t>(family)];
    if (w <= 0.0) continue;
    const std::optional<double>& per_weight = figures.of(family).*figure;
    if (!per_weight) return std::nullopt;
    total += w * *per_weight;
  }
  return total;
}

}  // namespace

double KernelWork::weights_per_token() const { return sum(per_token); }
// Leaves out the output layer, which is held in per_prompt_batch.
double KernelWork::weights_per_prompt_token() const { return sum(per_prompt_token); }

std::optional<KernelWork> kernel_work(const core::ModelIR& ir, core::QuantizationStrategy quantization) {
  KernelWork work;
  if (const auto types = model_tensor_types(ir, quantization)) {
    const bool own_output = has_own_output(ir.tensors);
    for (std::size_t i = 0; i < ir.tensors.size(); ++i) {
      const core::TensorInfo& t = ir.tensors[i];
      if (t.shape.size() < 2) continue;
      const auto family = static_cast<std::size_t>(kernel_family((*types)[i]));
      const double n = elements(t);
      // A token embedding without a separate output tensor does the output's work, so it counts
      // per generated token and per batch.
      const bool output = t.name == kOutputTensor || (t.name == kTokenEmbeddingTensor && !own_output);
      if (t.name == kTokenEmbeddingTensor && own_output) continue;  // looked up, not multiplied
      work.per_token[family] += n;
      (output ? work.per_prompt_batch : work.per_prompt_token)[family] += n;
    }
    return work;
  }
  if (!ir.param_count) return std::nullopt;
  // The output layer cannot be told apart here, so per_prompt_batch stays zero and its weights
  // count for every prompt token.
  const auto family = static_cast<std::size_t>(kernel_family(quantization));
  work.per_token[family] = static_cast<double>(*ir.param_count);
  work.per_prompt_token[family] = static_cast<double>(*ir.param_count);
  return work;
}

std::optional<double> attention_per_prompt_token(const core::ModelIR& ir, std::uint32_t prompt_tokens) {
  if (!ir.attention_head_count || !ir.attention_head_count_kv || *ir.attention_head_count_kv == 0) {
    return std::nullopt;
  }
  // The cache's elements at one byte each: cells × layers × (key + value width) × KV heads.
  const auto cache = core::kv_cache_size(ir, prompt_tokens, 1.0, core::kDefaultMicroBatch);
  if (!cache) return std::nullopt;
  // Query heads share KV heads: with 32 over 8, each cached element is used four times.
  const double heads_per_kv_head =
      static_cast<double>(*ir.attention_head_count) / static_cast<double>(*ir.attention_head_count_kv);
  return cache->bytes() * heads_per_kv_head;
}

std::optional<double> decode_cycles(const std::array<double, kKernelFamilyCount>& weights,
                                    const KernelFigures& figures) {
  return cycles(weights, figures, &KernelFigure::decode_cycles_per_weight);
}

std::optional<double> prompt_cycles(const std::array<double, kKernelFamilyCount>& weights,
                                    const KernelFigures& figures) {
  return cycles(weights, figures, &KernelFigure::prompt_cycles_per_weight);
}

}  // namespace quenrith::optimizer
