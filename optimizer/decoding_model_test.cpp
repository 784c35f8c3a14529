/*
 * Checks the speed prediction and the two size formulas against figures worked out by hand. Most
 * predictions run through one table on a made-up machine with round bandwidths, so each expected
 * value can be redone in the head. The size tests use whole quantisation blocks and one set of
 * model dimensions, then remove or change a single field at a time.
 */
#include "optimizer/decoding_model.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;

// One row of the table: the inputs, the expected byte split, and either both speeds or neither.
// The split is expected even when no speed can be predicted.
struct Case {
  const char* name;
  DecodeInputs inputs;
  double gpu_bytes;
  double cpu_bytes;
  std::optional<double> tokens_per_sec;
  std::optional<double> bound;
  const char* unknown;  // a word the reason must hold, "" when predicted
};

// A processor reading 10 GB/s and a GPU reading 100 GB/s, each reaching half of it.
DecodeInputs machine(double weights, double kv, std::uint32_t blocks, std::uint32_t gpu_layers) {
  // 1 GB on the processor takes 100 ms at the bound, so 10 tokens/s, and 5 at half efficiency. On
  // the GPU it takes 10 ms, so 100 and 50.
  return DecodeInputs{.weight_bytes = weights, .kv_cache_bytes = kv, .block_count = blocks, .gpu_layers = gpu_layers,
                      .cpu_gb_per_s = 10.0, .gpu_gb_per_s = 100.0, .cpu_efficiency = 0.5, .gpu_efficiency = 0.5};
}

// Works on its own copy, so a row can wrap a call to machine() directly.
DecodeInputs without_gpu_bandwidth(DecodeInputs inputs) {
  inputs.gpu_gb_per_s.reset();
  return inputs;
}

DecodeInputs without_cpu_bandwidth(DecodeInputs inputs) {
  inputs.cpu_gb_per_s.reset();
  return inputs;
}

TEST(PredictDecoding, BytesOverBandwidthPerDevice) {
  // In the row where the cache splits, one block of four puts 0.25 GB on the GPU (2.5 ms) and 0.75
  // GB on the processor (75 ms): 77.5 ms at the bound, 155 ms at half efficiency.
  const Case cases[] = {
      {"processor only", machine(1e9, 0, 10, 0), 0, 1e9, 5.0, 10.0, ""},
      {"twice the weights, half the speed", machine(2e9, 0, 10, 0), 0, 2e9, 2.5, 5.0, ""},
      {"the KV cache is read too", machine(1e9, 1e9, 10, 0), 0, 2e9, 2.5, 5.0, ""},
      {"everything on the GPU", machine(1e9, 0, 10, 10), 1e9, 0, 50.0, 100.0, ""},
      {"more GPU layers than blocks is everything", machine(1e9, 0, 10, 28), 1e9, 0, 50.0, 100.0, ""},
      // 0.5 GB over 100 GB/s plus 0.5 GB over 10 GB/s: 5 ms + 50 ms at the bound.
      {"half the layers on each", machine(1e9, 0, 10, 5), 0.5e9, 0.5e9, 1.0 / 0.110, 1.0 / 0.055, ""},
      {"the cache splits with its layers", machine(0.5e9, 0.5e9, 4, 1), 0.25e9, 0.75e9, 1.0 / 0.155,
       1.0 / 0.0775, ""},
      {"unknown blocks with GPU layers is everything", machine(1e9, 0, 0, 1), 1e9, 0, 50.0, 100.0, ""},
      {"unknown blocks without GPU layers is nothing", machine(1e9, 0, 0, 0), 0, 1e9, 5.0, 10.0, ""},
      {"GPU bandwidth unknown", without_gpu_bandwidth(machine(1e9, 0, 10, 5)), 0.5e9, 0.5e9, std::nullopt,
       std::nullopt, "GPU"},
      {"a processor-only run needs no GPU bandwidth", without_gpu_bandwidth(machine(1e9, 0, 10, 0)), 0, 1e9, 5.0,
       10.0, ""},
      {"processor bandwidth unknown", without_cpu_bandwidth(machine(1e9, 0, 10, 5)), 0.5e9, 0.5e9, std::nullopt,
       std::nullopt, "processor"},
      {"a GPU-only run needs no processor bandwidth", without_cpu_bandwidth(machine(1e9, 0, 10, 10)), 1e9, 0, 50.0,
       100.0, ""},
      {"weights unknown", machine(0, 1e9, 10, 0), 0, 1e9, std::nullopt, std::nullopt, "weights"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodePrediction p = predict_decoding(c.inputs);
    EXPECT_DOUBLE_EQ(p.gpu_bytes, c.gpu_bytes);
    EXPECT_DOUBLE_EQ(p.cpu_bytes, c.cpu_bytes);
    // Stops the test on a mismatch, since the lines below dereference the optional; the printed
    // reason tells which input was found missing.
    ASSERT_EQ(p.tokens_per_sec.has_value(), c.tokens_per_sec.has_value()) << p.unknown;
    if (c.tokens_per_sec) {
      // The tolerance is relative, one part in 10^9, because the expected values are themselves
      // rounded quotients.
      EXPECT_NEAR(*p.tokens_per_sec, *c.tokens_per_sec, 1e-9 * *c.tokens_per_sec);
      EXPECT_NEAR(*p.bound_tokens_per_sec, *c.bound, 1e-9 * *c.bound);
      EXPECT_EQ(p.unknown, "");
    } else {
      EXPECT_FALSE(p.bound_tokens_per_sec.has_value());
      // Only a word of the reason is matched, so the sentence may be reworded as long as it names
      // the same input.
      EXPECT_NE(p.unknown.find(c.unknown), std::string::npos) << p.unknown;
    }
  }
}

TEST(PredictDecoding, EfficiencyDividesEachDevicesTime) {
  DecodeInputs inputs = machine(1e9, 0, 10, 5);
  inputs.cpu_efficiency = 1.0;
  inputs.gpu_efficiency = 1.0;
  // With both efficiencies at 1 the predicted speed equals the bound.
  const double at_bound = *predict_decoding(inputs).tokens_per_sec;
  inputs.cpu_efficiency = 0.25;
  // Only the processor's 50 ms grows, fourfold: 5 ms + 200 ms.
  EXPECT_NEAR(*predict_decoding(inputs).tokens_per_sec, 1.0 / 0.205, 1e-9);
  EXPECT_NEAR(at_bound, 1.0 / 0.055, 1e-9);
  // A zero efficiency withholds the prediction instead of dividing by zero.
  inputs.gpu_efficiency = 0.0;
  EXPECT_FALSE(predict_decoding(inputs).tokens_per_sec.has_value());
}

TEST(WeightBytes, GgufBlockSizes) {
  // Q4_0 stores 32 weights in 18 bytes, Q8_0 in 34, F16 in 64.
  EXPECT_DOUBLE_EQ(weight_bytes(32, QuantizationStrategy::Q4_0), 18.0);
  // 34 bytes for 32 weights is 8.5 bits each, and 18 bytes is 4.5.
  EXPECT_DOUBLE_EQ(weight_bytes(32, QuantizationStrategy::Q8_0), 34.0);
  EXPECT_DOUBLE_EQ(weight_bytes(32, QuantizationStrategy::F16), 64.0);
  // 4.87 GB over 8.03 billion weights is about 4.85 bits each.
  EXPECT_NEAR(weight_bytes(8'030'000'000, QuantizationStrategy::Q4_K_M) / 1e9, 4.87, 0.01);
}

TEST(KvCacheBytes, KeysAndValuesOfEveryBlockAtTheContextLength) {
  core::ModelIR llama;
  llama.layer_count = 32;
  llama.hidden_size = 4096;
  llama.attention_head_count = 32;
  llama.attention_head_count_kv = 8;
  // 128 is the head width, 4096 / 32; the cache has 8 KV heads, not 32.
  EXPECT_DOUBLE_EQ(*kv_cache_bytes(llama, 4096), 2.0 * 32 * 8 * 128 * 4096 * 2);
  EXPECT_DOUBLE_EQ(*kv_cache_bytes(llama, 8192), 2.0 * *kv_cache_bytes(llama, 4096));
  core::ModelIR no_grouping = llama;
  no_grouping.attention_head_count_kv.reset();
  // Without a KV head count all 32 heads are counted instead of 8, hence four times the bytes.
  EXPECT_DOUBLE_EQ(*kv_cache_bytes(no_grouping, 4096), 4.0 * *kv_cache_bytes(llama, 4096));
  core::ModelIR no_blocks = llama;
  no_blocks.layer_count.reset();
  EXPECT_FALSE(kv_cache_bytes(no_blocks, 4096).has_value());
  core::ModelIR no_heads = llama;
  // Zero is tested apart from an absent count because it would pass a mere presence check and then
  // be divided by.
  no_heads.attention_head_count = 0;
  EXPECT_FALSE(kv_cache_bytes(no_heads, 4096).has_value());
}

}  // namespace
}  // namespace quenrith::optimizer
