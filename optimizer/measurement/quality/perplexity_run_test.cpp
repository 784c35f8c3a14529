#include "optimizer/measurement/quality/perplexity_run.hpp"

#include <gtest/gtest.h>

#include "tests/kit/stand_in_tools.hpp"

namespace quenrith::optimizer {
namespace {

using quenrith::testing::StandInTools;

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

// The source's run reads its chunks and context from the line llama-perplexity prints, and a run
// without a readable one fails rather than report no tokens scored.
TEST(BaseRun, ChunksAndTokensFromTheChunkLine) {
  const std::string estimate = "0.00.133.422 I Final estimate: PPL = 308.4221 +/- 12.03270\n";
  const struct {
    const char* chunk_line;
    std::uint64_t chunks;  // 0: the run fails
    std::uint64_t scored_tokens;
  } cases[] = {
      // As the tool printed it for the tiny sample, three chunks of 128: tokens 64 to 126 of each.
      {"0.00.088.945 I perplexity: calculating perplexity over 3 chunks, n_ctx=128, batch_size=2048, n_seq=16\n", 3,
       3 * 63},
      {"0.00.059.201 I perplexity: calculating perplexity over 81 chunks, n_ctx=512, batch_size=2048, n_seq=4\n", 81,
       81 * 255},
      {"0.00.059.201 I perplexity: calculating perplexity over 1 chunks, n_ctx=3, batch_size=2048, n_seq=682\n", 1, 1},
      {"", 0, 0},
      {"0.00.059.201 I perplexity: calculating perplexity over some chunks\n", 0, 0},
      {"0.00.059.201 I perplexity: calculating perplexity over 0 chunks, n_ctx=512, batch_size=2048, n_seq=4\n", 0, 0},
      {"0.00.059.201 I perplexity: calculating perplexity over 8 chunks, n_ctx=1, batch_size=2048, n_seq=2048\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk_line);
    StandInTools tools;
    tools.add(std::string(kPerplexityTool), {{"[1]324.8882,\n", std::string(c.chunk_line) + estimate, 0}});
    PerplexityRun run;
    run.model = tools.dir() / "model.gguf";
    run.text = tools.dir() / "text.txt";
    run.logits = tools.dir() / "base.logits";
    run.context = 128;
    const auto base = write_base_logits(run);
    if (c.chunks == 0) {
      ASSERT_FALSE(base.has_value());
      EXPECT_NE(base.error().chain_text().find("llama-perplexity printed no chunk count"), std::string::npos)
          << base.error().chain_text();
      continue;
    }
    ASSERT_TRUE(base.has_value()) << base.error().chain_text();
    EXPECT_EQ(base->chunks, c.chunks);
    EXPECT_EQ(base->scored_tokens, c.scored_tokens);
    EXPECT_DOUBLE_EQ(base->perplexity.value, 308.4221);
  }
}

}  // namespace
}  // namespace quenrith::optimizer
