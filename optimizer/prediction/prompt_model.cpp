/*
 * Prices a prompt in core cycles, per-token weight work plus a charge per batch, against the
 * cycles the threads deliver each second. The prediction and its inverse solve this one equation
 * through the same two helpers, so a term changed in one must change in the other.
 */
#include "optimizer/prediction/prompt_model.hpp"

#include <algorithm>

namespace quenrith::optimizer {
namespace {

// Busy cores times their cycles per second, divided by the turns threads beyond the cores take.
std::optional<double> cycles_per_second(const PromptInputs& inputs) {
  // The negated comparisons refuse NaN as well as zero and negative figures.
  if (inputs.threads == 0 || !(inputs.core_ghz > 0.0) || !(inputs.weight_count > 0.0)) return std::nullopt;
  const std::uint32_t busy = inputs.core_count == 0 ? inputs.threads : std::min(inputs.threads, inputs.core_count);
  // Eight threads on four 2 GHz cores: busy 4, turns 2, so 4e9 cycles a second, half what four
  // threads get.
  const double turns = static_cast<double>(inputs.threads) / static_cast<double>(busy);
  return static_cast<double>(busy) * inputs.core_ghz * 1e9 / turns;
}

double batches(const PromptInputs& inputs) {
  // Rounds up: 513 tokens give 1024 / 512 = 2 batches.
  return static_cast<double>((inputs.prompt_tokens + kPromptBatch - 1) / kPromptBatch);
}

}  // namespace

PromptPrediction predict_prompt(const PromptInputs& inputs) {
  PromptPrediction prediction;
  const auto rate = cycles_per_second(inputs);
  if (!rate || !(inputs.cycles_per_weight > 0.0) || inputs.prompt_tokens == 0) {
    prediction.unknown = "no prompt figure for these kernels on this processor";
    return prediction;
  }
  const double tokens = static_cast<double>(inputs.prompt_tokens);
  const double seconds = (tokens * inputs.weight_count * inputs.cycles_per_weight +
                          batches(inputs) * std::max(inputs.batch_cycles, 0.0)) / *rate;
  prediction.tokens_per_sec = tokens / seconds;
  prediction.time_to_first_token_ms = seconds * 1000.0;
  return prediction;
}

std::optional<double> prompt_cycles_for(const PromptInputs& inputs, double tokens_per_sec) {
  const auto rate = cycles_per_second(inputs);
  if (!rate || !(tokens_per_sec > 0.0) || inputs.prompt_tokens == 0) return std::nullopt;
  const double tokens = static_cast<double>(inputs.prompt_tokens);
  // At 2e9 cycles a second, 512 tokens at 10 a second take 102.4e9 cycles; a 51.2e9 batch charge
  // leaves 51.2e9, or 0.1 per weight for 1e9 weights.
  const double cycles = tokens / tokens_per_sec * *rate - batches(inputs) * std::max(inputs.batch_cycles, 0.0);
  if (!(cycles > 0.0)) return std::nullopt;
  return cycles / (tokens * inputs.weight_count);
}

}  // namespace quenrith::optimizer
