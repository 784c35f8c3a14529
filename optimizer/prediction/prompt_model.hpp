// prompt_model: prompt processing speed predicted from the cycles its kernels spend.
//
// Processing a prompt multiplies the blocks' weights by every prompt token in batches, so the
// weights are read once per batch and the time is the arithmetic: weights times tokens times one
// core's cycles per weight and token (kernel_figures.hpp), over the busy cores and their clock.
// The output layer works once per batch of up to kPromptBatch tokens (only the last token's
// logits are wanted), which on a model with a large vocabulary is still a share of the time. More
// threads than cores slow it by their ratio, as they slow decoding. The first token comes when
// the whole prompt has been processed. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quenrith::optimizer {

inline constexpr std::uint32_t kDefaultPromptTokens = 512;
// llama.cpp's default batch: a prompt goes through the model in batches of this many tokens.
inline constexpr std::uint32_t kPromptBatch = 512;

struct PromptInputs {
  double weight_count = 0.0;  // multiplied by every prompt token
  std::uint32_t threads = 0;
  std::uint32_t core_count = 0;  // 0: as many as the threads
  double core_ghz = 0.0;
  double cycles_per_weight = 0.0;  // one core, per weight and prompt token
  std::uint32_t prompt_tokens = kDefaultPromptTokens;
  double batch_cycles = 0.0;  // one core's, once per batch (the output layer)
};

struct PromptPrediction {
  std::optional<double> tokens_per_sec;
  std::optional<double> time_to_first_token_ms;  // the whole prompt processed
  std::string unknown;                           // why they are absent; empty when present
};

// Non-positive figures, no threads or no prompt tokens give no prediction.
PromptPrediction predict_prompt(const PromptInputs& inputs);

// The inverse: the cycles per weight and token with which `inputs` (its own cycles per weight
// ignored, its batch cycles kept) process `tokens_per_sec`; absent for non-positive figures or
// when the batch cycles alone take longer.
std::optional<double> prompt_cycles_for(const PromptInputs& inputs, double tokens_per_sec);

}  // namespace quenrith::optimizer
