#include "optimizer/measurement/quality/perplexity_run.hpp"

#include <gtest/gtest.h>

namespace quenrith::optimizer {
namespace {

TEST(LogitsFile, ChunksThatFitTheFreeSpace) {
  // The samples' 270-token vocabulary at 256 tokens: the file llama-perplexity wrote held
  // 5,720,240 bytes for 81 chunks (70,620 per chunk); the estimate may only be larger.
  EXPECT_GE(logits_bytes_per_chunk(270, 256), 70'620u);
  EXPECT_LT(logits_bytes_per_chunk(270, 256), 75'000u);
  // A 262,144-token vocabulary at 512 tokens: 2 bytes × 262,152 × 255 scored tokens + the tokens.
  EXPECT_EQ(logits_bytes_per_chunk(262'144, 512), 2ull * 262'152 * 255 + 4 * 512);
  const std::uint64_t chunk = logits_bytes_per_chunk(262'144, 512);
  const struct {
    std::uint64_t free;
    std::uint64_t chunks;
  } cases[] = {
      {0, 0},
      {64ull << 20, 0},                 // the margin alone
      {(64ull << 20) + chunk - 1, 0},   // not one whole chunk
      {(64ull << 20) + chunk, 1},
      {(64ull << 20) + 10 * chunk + 5, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logits_chunks_that_fit(c.free, 262'144, 512), c.chunks) << c.free;
  }
}

TEST(TooShortText, NamesBothLengths) {
  const auto reason = too_short_text(
      "0.00.018.347 E perplexity: you need at least 256 tokens to evaluate perplexity with a context of 128\n"
      "0.00.018.352 E perplexity: the data file you provided tokenizes to only 129 tokens\n");
  EXPECT_EQ(reason, "the text holds 129 tokens, too few for a context of 128 tokens: llama-perplexity needs at least "
                    "256");
  EXPECT_EQ(too_short_text("perplexity: calculating perplexity over 81 chunks, n_ctx=256\n"), std::nullopt);
}

}  // namespace
}  // namespace quenrith::optimizer
