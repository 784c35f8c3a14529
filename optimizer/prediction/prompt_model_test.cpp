#include "optimizer/prediction/prompt_model.hpp"

#include <gtest/gtest.h>

namespace quenrith::optimizer {
namespace {

TEST(PredictPrompt, WeightsTimesTokensOverTheBusyCoresCycles) {
  struct Case {
    const char* name;
    PromptInputs inputs;
    double tokens_per_sec;
  };
  // 1 G weights at 0.1 cycles each on 2 GHz cores: 20 prompt tokens a second per core.
  const Case cases[] = {
      {"one core", {1e9, 1, 4, 2.0, 0.1, 512}, 20.0},
      {"four cores", {1e9, 4, 4, 2.0, 0.1, 512}, 80.0},
      {"twice the weights", {2e9, 4, 4, 2.0, 0.1, 512}, 40.0},
      {"twice the cycles", {1e9, 4, 4, 2.0, 0.2, 100}, 40.0},
      {"eight threads on four cores take turns", {1e9, 8, 4, 2.0, 0.1, 512}, 40.0},
      {"no core count: every thread a core", {1e9, 8, 0, 2.0, 0.1, 512}, 160.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PromptPrediction p = predict_prompt(c.inputs);
    ASSERT_TRUE(p.tokens_per_sec.has_value()) << p.unknown;
    EXPECT_NEAR(*p.tokens_per_sec, c.tokens_per_sec, 1e-9);
    EXPECT_NEAR(*p.time_to_first_token_ms, c.inputs.prompt_tokens / c.tokens_per_sec * 1000.0, 1e-6);
    EXPECT_TRUE(p.unknown.empty());
    // The probe's inverse gives the cycles back from the rate.
    const auto cycles = prompt_cycles_for(c.inputs, c.tokens_per_sec);
    ASSERT_TRUE(cycles.has_value());
    EXPECT_NEAR(*cycles, c.inputs.cycles_per_weight, 1e-12);
  }
}

// The output layer works once per batch of 512 tokens: here as long as the blocks' work on a
// whole batch, so a batch takes twice the blocks' time, and a token past it starts another.
TEST(PredictPrompt, TheOutputLayerWorksOncePerBatch) {
  struct Case {
    std::uint32_t tokens;
    double seconds;
  };
  // Blocks: 1 G weights at 0.1 cycles on one 2 GHz core, 0.05 s a token; a batch's output 25.6 s.
  for (const Case c : {Case{1, 0.05 + 25.6}, Case{512, 25.6 + 25.6}, Case{513, 25.65 + 2 * 25.6}}) {
    SCOPED_TRACE(c.tokens);
    PromptInputs inputs{1e9, 1, 4, 2.0, 0.1, c.tokens};
    inputs.batch_cycles = 0.1 * 1e9 * 512;
    const PromptPrediction p = predict_prompt(inputs);
    ASSERT_TRUE(p.tokens_per_sec.has_value());
    EXPECT_NEAR(*p.time_to_first_token_ms, c.seconds * 1000.0, 1e-6);
    EXPECT_NEAR(*p.tokens_per_sec, c.tokens / c.seconds, 1e-9);
    const auto cycles = prompt_cycles_for(inputs, *p.tokens_per_sec);
    ASSERT_TRUE(cycles.has_value());
    EXPECT_NEAR(*cycles, 0.1, 1e-12);
  }
  // A rate the output layer alone could not reach has no cycles.
  PromptInputs inputs{1e9, 1, 4, 2.0, 0.1, 512};
  inputs.batch_cycles = 0.1 * 1e9 * 512;
  EXPECT_EQ(prompt_cycles_for(inputs, 512 / 25.0), std::nullopt);
}

TEST(PredictPrompt, NothingWithoutItsFigures) {
  const PromptInputs whole{1e9, 4, 4, 2.0, 0.1, 512};
  PromptInputs no_cycles = whole, no_clock = whole, no_threads = whole, no_tokens = whole, no_weights = whole;
  no_cycles.cycles_per_weight = 0.0;
  no_clock.core_ghz = 0.0;
  no_threads.threads = 0;
  no_tokens.prompt_tokens = 0;
  no_weights.weight_count = 0.0;
  for (const PromptInputs& inputs : {no_cycles, no_clock, no_threads, no_tokens, no_weights}) {
    const PromptPrediction p = predict_prompt(inputs);
    EXPECT_EQ(p.tokens_per_sec, std::nullopt);
    EXPECT_EQ(p.time_to_first_token_ms, std::nullopt);
    EXPECT_FALSE(p.unknown.empty());
  }
  EXPECT_EQ(prompt_cycles_for(no_clock, 10.0), std::nullopt);
  EXPECT_EQ(prompt_cycles_for(whole, 0.0), std::nullopt);
}

}  // namespace
}  // namespace quenrith::optimizer
