#include "optimizer/measurement/timing/bench_candidates.hpp"

#include <gtest/gtest.h>

#include "optimizer/measurement/testing/long_context_model.hpp"

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;

core::RuntimeConfig llama(QuantizationStrategy q, std::uint32_t threads, std::uint32_t batch = 512) {
  return core::RuntimeConfig{core::RuntimeKind::LlamaCpp, q, threads, batch, 0};
}

RunFiles two_files() {
  RunFiles files;
  files.files = {{QuantizationStrategy::F16, "/m/f16.gguf"}, {QuantizationStrategy::Q4_0, "/m/q4_0.gguf"}};
  return files;
}

// On two CPUs: F16 on 2 threads is the default. Q4_0 on 4 threads oversubscribes, F16 on 1 thread
// is predicted hopeless, Q8_0 has no file, and Q4_0 on 2 threads with another batch size is
// the same llama-bench run as the first.
TEST(BenchCandidates, WhatTheFirstHalvingTimes) {
  const std::vector<core::RuntimeConfig> configs{
      llama(QuantizationStrategy::Q4_0, 2),  llama(QuantizationStrategy::F16, 2), llama(QuantizationStrategy::Q4_0, 4),
      llama(QuantizationStrategy::F16, 1),   llama(QuantizationStrategy::Q8_0, 2),
      llama(QuantizationStrategy::Q4_0, 2, 256), llama(QuantizationStrategy::Q4_0, 1)};
  const std::vector<std::optional<double>> predicted{100.0, 180.0, 100.0, 360.0, 90.0, 100.0, std::nullopt};
  const BenchCandidates picked = configuration_candidates(configs, 1, two_files(), 2, predicted);
  ASSERT_EQ(picked.candidates.size(), 3u);
  EXPECT_EQ(picked.config_of, (std::vector<std::size_t>{0, 1, 6}));
  EXPECT_EQ(picked.protected_candidate, 1u);
  for (const BenchCandidate& c : picked.candidates) EXPECT_EQ(c.config.knobs, LlamaKnobs{});
  EXPECT_EQ(picked.candidates[0].file, "/m/q4_0.gguf");
  ASSERT_EQ(picked.not_timed.size(), 2u);
  EXPECT_EQ(picked.not_timed[0], "not timed, more threads than the 2 CPUs this process may use: Q4_0 on 4 threads");
  // Q8_0 has no file, so its prediction (90 ms) sets no bar.
  EXPECT_EQ(picked.not_timed[1],
            "not timed, a request predicted at more than 2 times the fastest prediction's 100 ms: F16 on 1 thread "
            "(360 ms)");

  // The default configuration is timed whatever its prediction, and a duplicate of it keeps the
  // protection on the one run.
  const std::vector<core::RuntimeConfig> slow_default{llama(QuantizationStrategy::Q4_0, 2), llama(QuantizationStrategy::F16, 2),
                                                      llama(QuantizationStrategy::F16, 2, 128)};
  const BenchCandidates kept = configuration_candidates(slow_default, 2, two_files(), 0, {10.0, 500.0, 500.0});
  ASSERT_EQ(kept.candidates.size(), 2u);
  EXPECT_EQ(kept.protected_candidate, 1u);
  EXPECT_EQ(kept.config_of, (std::vector<std::size_t>{0, 2}));
}

TEST(BenchCandidates, KnobSettingsFollowThePrompt) {
  struct Case {
    Workload workload;
    std::size_t settings;
  };
  // The micro-batch cannot matter to a prompt that fits 128 tokens.
  for (const Case& c : {Case{{1024, 16, 0}, 4}, Case{{128, 256, 0}, 2}, Case{{0, 64, 4096}, 2}}) {
    const auto variants = knob_variants(c.workload);
    ASSERT_EQ(variants.size(), c.settings);
    EXPECT_EQ(variants.front(), LlamaKnobs{});
    const BenchCandidate leader{"/m/q4_0.gguf", {2, 0, LlamaKnobs{}}};
    const auto trials = knob_trials(leader, c.workload);
    ASSERT_EQ(trials.size(), c.settings - 1);
    for (const BenchCandidate& t : trials) {
      EXPECT_NE(t.config.knobs, LlamaKnobs{});
      EXPECT_EQ(t.file, leader.file);
      EXPECT_EQ(t.config.threads, 2u);
    }
  }
}

TEST(BenchCandidates, AQ8CacheIsTriedWithFlashAttentionAsLlamaCppDecides) {
  const auto variants = knob_variants(Workload{32, 256, 0}, true);
  ASSERT_EQ(variants.size(), 3u);
  EXPECT_EQ(variants.back(), (LlamaKnobs{.flash_attention = std::nullopt,
                                         .micro_batch = kDefaultLlamaMicroBatch,
                                         .kv_cache = KvCacheType::Q8_0}));
  EXPECT_EQ(knob_trials({"/m/q4_0.gguf", {2, 0, LlamaKnobs{}}}, Workload{32, 256, 0}, true).size(), 2u);
}

// The cache's share of the weights' bytes decides: a long request on a small model, not a short one.
TEST(BenchCandidates, AQ8CacheMattersWhereTheCacheRivalsTheWeights) {
  PredictionInputs inputs = testing::long_context_model_inputs();
  core::ModelIR& ir = inputs.model.ir;
  const core::RuntimeConfig q4 = llama(QuantizationStrategy::Q4_0, 2);
  // 36 KiB of cache a cell beside about 56 MB of Q4_0 weights: 10 % at about 150 cells.
  EXPECT_FALSE(q8_cache_may_matter(inputs, q4, Workload{16, 50, 0}));
  EXPECT_TRUE(q8_cache_may_matter(inputs, q4, Workload{1024, 16, 0}));
  EXPECT_FALSE(q8_cache_may_matter(inputs, llama(QuantizationStrategy::F16, 2), Workload{64, 64, 0}));
  ir.param_count.reset();
  EXPECT_FALSE(q8_cache_may_matter(inputs, q4, Workload{1024, 16, 0}));
}

// A billion weights read at 40 GB/s: decoding is predicted, prompts are not (no kernel figures).
TEST(BenchCandidates, ARequestsPrediction) {
  PredictionInputs inputs;
  core::ModelIR& ir = inputs.model.ir;
  ir.param_count = 1'000'000'000;
  ir.layer_count = 16;
  ir.hidden_size = 2048;
  ir.attention_head_count = 16;
  ir.attention_head_count_kv = 16;
  ir.context_length = 65536;
  inputs.hw.cpu.core_count = 4;
  inputs.cpu_gb_per_s = 40.0;
  const core::RuntimeConfig config{core::RuntimeKind::LlamaCpp, QuantizationStrategy::Q8_0, 4, 512, 0};
  EXPECT_EQ(predict_request_ms(inputs, config, Workload{64, 32, 0}), std::nullopt);
  const auto empty = predict_request_ms(inputs, config, Workload{0, 32, 0});
  const auto deep = predict_request_ms(inputs, config, Workload{0, 32, 32768});
  ASSERT_TRUE(empty && deep);
  // Twice as many tokens take twice as long; a filled context makes every token read more.
  EXPECT_DOUBLE_EQ(*predict_request_ms(inputs, config, Workload{0, 64, 0}), 2.0 * *empty);
  EXPECT_GT(*deep, 1.5 * *empty);
}

TEST(BenchCandidates, LeadersAreTheFastestTimedInFull) {
  const Workload workload{32, 64, 0};
  BenchHalvingOutcome outcome;
  outcome.candidates.resize(4);
  const auto request = [&](double gen) { return *request_time(workload, 500.0, gen); };
  outcome.candidates[0].timed.assign(3, request(10.0));
  outcome.candidates[1].timed.assign(1, request(50.0));  // fastest, but cut early
  outcome.candidates[1].cut_early = true;
  outcome.candidates[2].timed.assign(3, request(30.0));
  outcome.candidates[3].error = core::Error("llama-bench failed");
  EXPECT_EQ(leaders(outcome, 2), (std::vector<std::size_t>{2, 0}));
  EXPECT_EQ(leaders(outcome, 1), (std::vector<std::size_t>{2}));
}

}  // namespace
}  // namespace quenrith::optimizer
