// kernel_work: how many weights each family of llama.cpp's kernels multiplies, per generated
// token and per prompt token, at one quantisation of a model.
//
// A quantisation is a mix of tensor types (quantized_size.hpp), and each type runs its family's
// kernels: a Q4_K_M copy of a model with a large vocabulary spends most of its time in the
// output layer's Q6_K (or, where its rows are not whole 256-weight blocks, Q8_0) kernels, not in
// Q4_K's. Generating a token multiplies every matrix once, the token embedding excepted (a row is
// looked up), unless it doubles as the output layer. Processing a prompt multiplies the blocks'
// matrices by every token, but the output layer only once per batch: only the last token's
// logits are wanted. One-dimensional tensors (norms, biases) take no kernel time worth counting.
// Without readable tensor infos, every parameter counts, in the quantisation's own family.
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "core/records.hpp"
#include "optimizer/prediction/kernel_figures.hpp"

namespace quenrith::optimizer {

struct KernelWork {
  std::array<double, kKernelFamilyCount> per_token{};         // weights, by family
  std::array<double, kKernelFamilyCount> per_prompt_token{};  // weights, by family
  std::array<double, kKernelFamilyCount> per_prompt_batch{};  // weights, by family

  double weights_per_token() const;
  double weights_per_prompt_token() const;
};

// Absent when neither tensor infos nor the parameter count are known.
std::optional<KernelWork> kernel_work(const core::ModelIR& ir, core::QuantizationStrategy quantization);

// Attention's multiply-adds per token of a prompt of `prompt_tokens` from an empty context: every
// query head against the keys and values of every cell its layer attends, as llama.cpp computes
// them (whole batches against the cache's used cells, padded to 256, masked; a sliding-window
// layer's cells no more than its window and a batch). On a small model with wide heads this is
// a fifth of the blocks' work at 512 tokens. Absent where the cache's shape is unknown.
std::optional<double> attention_per_prompt_token(const core::ModelIR& ir, std::uint32_t prompt_tokens);

// One core's cycles for `weights` by family with `figures`' decoding (or prompt) figure of each;
// absent when a family with weights has no figure.
std::optional<double> decode_cycles(const std::array<double, kKernelFamilyCount>& weights, const KernelFigures& figures);
std::optional<double> prompt_cycles(const std::array<double, kKernelFamilyCount>& weights, const KernelFigures& figures);

}  // namespace quenrith::optimizer
