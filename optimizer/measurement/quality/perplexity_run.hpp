// Running llama-perplexity: the source model once, writing its next-token distributions over a
// text to a logits file (--kl-divergence-base), then each quantised copy over the same text and
// context, compared with them (--kl-divergence).
//
// The second run takes its chunk count from the logits file, so both runs score the same
// tokens. The program is run from PATH with the arguments below and nothing through a shell;
// its output is captured (perplexity_output.hpp reads it) and it is stopped with its process
// group after QUENRITH_TOOL_TIMEOUT_S. Blocks while it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "core/error.hpp"
#include "optimizer/measurement/quality/perplexity_output.hpp"
#include "optimizer/measurement/quality/slice_verdict.hpp"
#include "optimizer/workload/llama_knobs.hpp"

namespace quenrith::optimizer {

inline constexpr std::string_view kPerplexityTool = "llama-perplexity";

struct PerplexityRun {
  std::filesystem::path model;
  std::filesystem::path text;
  std::filesystem::path logits;  // written by the base run, read by the comparisons
  std::uint32_t context = 512;
  std::uint32_t threads = 1;
  std::optional<std::uint64_t> chunks;  // the base run's cap; absent: all the text holds
  // The KV cache's type for keys and values: a comparison with a Q8_0 cache scores what that
  // cache costs on top of the model's weights.
  KvCacheType cache = KvCacheType::F16;
  // Where the layers run: across servers, their --rpc and -ngl; empty: this machine.
  std::vector<std::string> placement_args = {};
};

struct BaseRun {
  Estimate perplexity;  // the source's own
  std::uint64_t chunks = 0;
  std::uint64_t scored_tokens = 0;  // the second half of every chunk
};

// Errors: the program missing, a text too short for the context ("the text holds {n} tokens, too
// few for a context of {c} tokens: llama-perplexity needs at least {m}"), a failed run (its last
// error lines), no final estimate, or no chunk count ("llama-perplexity printed no chunk count").
core::Result<BaseRun> write_base_logits(const PerplexityRun& run);

// Errors as for the base run, or the statistics missing (perplexity_output.hpp).
core::Result<KldStatistics> compare_with_base(const PerplexityRun& run);

// The comparison's statistics with each chunk's own mean KL divergence. Errors as for
// compare_with_base, or no chunk lines.
core::Result<SliceScore> compare_slice(const PerplexityRun& run);

// Bytes the logits file takes per chunk of `context` tokens: each scored token (the chunk's second
// half) keeps a 16-bit log-probability per vocabulary entry and a few more, and every token of
// the chunk is kept too.
std::uint64_t logits_bytes_per_chunk(std::uint64_t vocabulary, std::uint32_t context);

// The chunks whose logits fit in `free_bytes`, a margin of 64 MiB left.
std::uint64_t logits_chunks_that_fit(std::uint64_t free_bytes, std::uint64_t vocabulary, std::uint32_t context);

// The reason llama-perplexity gave for a text too short for its context, as the message above;
// absent when it gave none.
std::optional<std::string> too_short_text(std::string_view output);

// Why a llama.cpp tool failed, from its output: the lines it marked as errors (" E " after the
// timestamp, or "error"), else its last two lines, joined by "; ".
std::string tool_error_lines(std::string_view output);

}  // namespace quenrith::optimizer
