/*
 * Checks the decoding-speed predictions against figures worked by hand. Small builders describe a
 * machine with round bandwidths, and predict_decoding turns them into a byte split, a predicted
 * speed and an upper bound. Later tests replace the processor's flat efficiency with a model of
 * its cores, then run that model backwards through seconds_per_weight_for. The last ones size the
 * weights and the KV cache.
 */
#include "optimizer/prediction/decoding_model.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;

// The two speeds are given together or left out together, because the check reads `bound` as soon
// as `tokens_per_sec` is present.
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
  DecodeInputs inputs;
  inputs.weight_bytes = weights;
  inputs.kv_cache_bytes = kv;
  inputs.block_count = blocks;
  inputs.gpu_layers = gpu_layers;
  // At half efficiency 1 GB takes 200 ms on the processor and 20 ms on the GPU: 5 and 50 tokens/s.
  // Setting both efficiencies keeps the defaults out of the expected figures.
  inputs.cpu_gb_per_s = 10.0;
  inputs.gpu_gb_per_s = 100.0;
  inputs.cpu_efficiency = 0.5;
  inputs.gpu_efficiency = 0.5;
  return inputs;
}

DecodeInputs without_gpu_bandwidth(DecodeInputs inputs) {
  inputs.gpu_gb_per_s.reset();
  return inputs;
}

DecodeInputs without_cpu_bandwidth(DecodeInputs inputs) {
  inputs.cpu_gb_per_s.reset();
  return inputs;
}

TEST(PredictDecoding, BytesOverBandwidthPerDevice) {
  // The GPU's bytes are its layers' share of weights and cache together. With 1 of 4 layers, 0.25
  // GB at 50 GB/s takes 5 ms and 0.75 GB at 5 GB/s takes 150 ms, 155 ms in all. The share stops at
  // one: 28 layers of 10 blocks still put 1 GB there, not 2.8.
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
    // The split is expected even in the rows where a missing bandwidth or weight size leaves no
    // speed to predict.
    EXPECT_DOUBLE_EQ(p.gpu_bytes, c.gpu_bytes);
    EXPECT_DOUBLE_EQ(p.cpu_bytes, c.cpu_bytes);
    // An assertion, because the lines below dereference both optionals.
    ASSERT_EQ(p.tokens_per_sec.has_value(), c.tokens_per_sec.has_value()) << p.unknown;
    if (c.tokens_per_sec) {
      EXPECT_NEAR(*p.tokens_per_sec, *c.tokens_per_sec, 1e-9 * *c.tokens_per_sec);
      EXPECT_NEAR(*p.bound_tokens_per_sec, *c.bound, 1e-9 * *c.bound);
      EXPECT_EQ(p.unknown, "");
    } else {
      EXPECT_FALSE(p.bound_tokens_per_sec.has_value());
      EXPECT_NE(p.unknown.find(c.unknown), std::string::npos) << p.unknown;
    }
  }
}

TEST(PredictDecoding, EfficiencyDividesEachDevicesTime) {
  DecodeInputs inputs = machine(1e9, 0, 10, 5);
  inputs.cpu_efficiency = 1.0;
  inputs.gpu_efficiency = 1.0;
  // At full efficiency the prediction is the bound itself, about 18.2 tokens/s. It is taken now
  // because the same inputs are changed below.
  const double at_bound = *predict_decoding(inputs).tokens_per_sec;
  inputs.cpu_efficiency = 0.25;
  // Only the processor's 50 ms grows, fourfold: 5 ms + 200 ms.
  EXPECT_NEAR(*predict_decoding(inputs).tokens_per_sec, 1.0 / 0.205, 1e-9);
  EXPECT_NEAR(at_bound, 1.0 / 0.055, 1e-9);
  inputs.gpu_efficiency = 0.0;
  EXPECT_FALSE(predict_decoding(inputs).tokens_per_sec.has_value());
}

// Four processor cores: 20 GB/s with all of them, 8 GB/s with one, 0.1 ns of kernel time per
// weight; a GPU of 100 GB/s at half of it.
DecodeInputs cores(double weights, std::uint32_t blocks, std::uint32_t gpu_layers, std::uint32_t threads) {
  DecodeInputs inputs = machine(weights, 0, blocks, gpu_layers);
  // The same number sets size and count, so a weight is one byte; 1e9 of them at 0.1 ns cost one
  // core 100 ms, or 25 ms over four.
  inputs.weight_count = weights;
  inputs.cpu_gb_per_s = 20.0;
  // The 0.5 that machine() set would double the processor times expected below.
  inputs.cpu_efficiency.reset();
  inputs.cpu_cores =
      CpuCores{.threads = threads, .core_count = 4, .single_core_gb_per_s = 8.0, .seconds_per_weight = 0.1e-9};
  return inputs;
}

// Reading and kernel times add up. The reading rate grows by 8 GB/s a thread until the machine's
// 20 GB/s caps it, so two threads get 16 and four get 20, not 32. Eight threads on four cores are
// expected to double the whole time, not to shorten it.
TEST(PredictDecoding, TheCoresReadTheWeightsThenRunTheirKernels) {
  struct CoresCase {
    const char* name;
    DecodeInputs inputs;
    double seconds;
    // The bound ignores the thread count: one thread keeps a bound of 50 ms although its own
    // reading takes 125.
    double bound_seconds;
  };
  const std::vector<CoresCase> cases = {
      // 1 GB at 20 GB/s, then 1 G weights at 0.1 ns over four threads.
      {"every core", cores(1e9, 10, 0, 4), 0.05 + 0.025, 0.05},
      {"twice the weights, half the speed", cores(2e9, 10, 0, 4), 2 * (0.05 + 0.025), 0.1},
      {"twice the threads of the cores, half the speed", cores(1e9, 10, 0, 8), 2 * (0.05 + 0.025), 0.05},
      // Two cores read 16 GB/s, one 8.
      {"two threads", cores(1e9, 10, 0, 2), 0.0625 + 0.05, 0.05},
      {"one thread", cores(1e9, 10, 0, 1), 0.125 + 0.1, 0.05},
      // The GPU's half at 100 GB/s and half efficiency; the processor's half on four threads.
      {"half the layers on the GPU", cores(1e9, 10, 5, 4), 0.01 + 0.025 + 0.0125, 0.005 + 0.025},
      {"everything on the GPU", cores(1e9, 10, 10, 4), 0.02, 0.01},
  };
  for (const CoresCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodePrediction p = predict_decoding(c.inputs);
    ASSERT_TRUE(p.tokens_per_sec.has_value()) << p.unknown;
    EXPECT_NEAR(*p.tokens_per_sec, 1.0 / c.seconds, 1e-9 / c.seconds);
    EXPECT_NEAR(*p.bound_tokens_per_sec, 1.0 / c.bound_seconds, 1e-9 / c.bound_seconds);
  }
}

TEST(PredictDecoding, TheDefaultEfficiencyFollowsTheProcessorsForm) {
  const double modelled = *predict_decoding(cores(1e9, 10, 0, 4)).tokens_per_sec;
  // The cores test above expects 1 / 0.075 for the same inputs, so the two agree only while
  // kDefaultCpuCoreEfficiency is 1.
  EXPECT_NEAR(modelled, kDefaultCpuCoreEfficiency / 0.075, 1e-9);
  DecodeInputs calibrated = cores(1e9, 10, 0, 4);
  // A given efficiency replaces the default and scales kernels as well as reading. Applied to the
  // reading alone it would make 125 ms, not the 150 ms that halves the speed.
  calibrated.cpu_efficiency = 0.5;
  EXPECT_NEAR(*predict_decoding(calibrated).tokens_per_sec, modelled / 2, 1e-9);
  // Without the weight count, or a thread, the cores cannot be modelled: bandwidth alone.
  DecodeInputs uncounted = cores(1e9, 10, 0, 4);
  uncounted.weight_count = 0;
  DecodeInputs threadless = cores(1e9, 10, 0, 0);
  const DecodeInputs bandwidth_only[] = {uncounted, threadless};
  for (const DecodeInputs& inputs : bandwidth_only) {
    EXPECT_NEAR(*predict_decoding(inputs).tokens_per_sec, 20.0 * kDefaultCpuEfficiency, 1e-9);
  }
}

TEST(CpuCyclesPerWeight, LlamaCppsKernelsOnly) {
  for (core::RuntimeKind runtime : {core::RuntimeKind::LlamaCpp, core::RuntimeKind::Ollama}) {
    for (QuantizationStrategy q : {QuantizationStrategy::F16, QuantizationStrategy::Q8_0, QuantizationStrategy::Q4_K_M,
                                   QuantizationStrategy::Q4_0}) {
      const auto cycles = cpu_cycles_per_weight(runtime, q);
      ASSERT_TRUE(cycles.has_value());
      EXPECT_GT(*cycles, 0.0);
    }
  }
  EXPECT_EQ(cpu_cycles_per_weight(core::RuntimeKind::OnnxRuntime, QuantizationStrategy::Int8), std::nullopt);
}

// The probe's measured speed gives back the kernel time that predicts it, whatever share of
// the cores runs and whatever the efficiency.
TEST(SecondsPerWeightFor, InvertsTheCoresModel) {
  struct InverseCase {
    const char* name;
    std::uint32_t threads;
    double seconds_per_weight;
    std::optional<double> efficiency;
    double kv_bytes;
  };
  const InverseCase cases[] = {
      {"every core", 4, 0.1e-9, std::nullopt, 0.0},
      {"two of four cores", 2, 0.3e-9, std::nullopt, 0.0},
      {"one core", 1, 0.02e-9, std::nullopt, 0.0},
      {"twice the threads of the cores", 8, 0.1e-9, std::nullopt, 0.0},
      {"a calibrated efficiency", 4, 0.2e-9, 0.7, 0.0},
      {"a KV cache beside the weights", 4, 0.05e-9, std::nullopt, 3e8},
  };
  for (const InverseCase& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeInputs inputs = cores(1e9, 0, 0, c.threads);
    inputs.cpu_cores->seconds_per_weight = c.seconds_per_weight;
    inputs.cpu_efficiency = c.efficiency;
    inputs.kv_cache_bytes = c.kv_bytes;
    // The true figure must be in place for this call and gone before the inverse. Two cores at 0.3
    // ns: 62.5 ms of reading and 150 ms of kernels make 212.5 ms; less the reading, times two
    // threads, over 1e9 weights, that is 0.3 ns again.
    const double speed = *predict_decoding(inputs).tokens_per_sec;
    inputs.cpu_cores->seconds_per_weight = 1.0;  // ignored
    const auto recovered = seconds_per_weight_for(inputs, speed);
    ASSERT_TRUE(recovered.has_value());
    // Relative, because the figures are themselves below 1e-9: a plain tolerance of that size
    // would accept even zero.
    EXPECT_NEAR(*recovered, c.seconds_per_weight, c.seconds_per_weight * 1e-9);
  }
}

TEST(SecondsPerWeightFor, NothingWhenTheReadingAloneIsSlowerOrFiguresAreMissing) {
  const DecodeInputs inputs = cores(1e9, 0, 0, 4);
  // 1 GB at 20 GB/s takes 50 ms: 20 tokens/s leaves nothing for the kernels, 25 less than nothing.
  EXPECT_EQ(seconds_per_weight_for(inputs, 20.0), std::nullopt);
  EXPECT_EQ(seconds_per_weight_for(inputs, 25.0), std::nullopt);
  // 19 tokens/s is 52.6 ms a token, which leaves 2.6 ms for the kernels, about 0.0105 ns per
  // weight on four threads.
  EXPECT_TRUE(seconds_per_weight_for(inputs, 19.0).has_value());
  DecodeInputs no_cores = inputs;
  no_cores.cpu_cores.reset();
  DecodeInputs no_bandwidth = inputs;
  no_bandwidth.cpu_gb_per_s.reset();
  DecodeInputs no_weights = inputs;
  no_weights.weight_count = 0;
  // At 10 tokens/s the full inputs would leave 50 ms for the kernels, so an empty result can come
  // only from the figure each copy lacks.
  for (const DecodeInputs& missing : {no_cores, no_bandwidth, no_weights}) {
    EXPECT_EQ(seconds_per_weight_for(missing, 10.0), std::nullopt);
  }
  EXPECT_EQ(seconds_per_weight_for(inputs, 0.0), std::nullopt);
}

TEST(WeightBytes, GgufBlockSizes) {
  // Q4_0 stores 32 weights in 18 bytes, Q8_0 in 34, F16 in 64.
  EXPECT_DOUBLE_EQ(weight_bytes(32, QuantizationStrategy::Q4_0), 18.0);
  EXPECT_DOUBLE_EQ(weight_bytes(32, QuantizationStrategy::Q8_0), 34.0);
  EXPECT_DOUBLE_EQ(weight_bytes(32, QuantizationStrategy::F16), 64.0);
  EXPECT_NEAR(weight_bytes(8'030'000'000, QuantizationStrategy::Q4_K_M) / 1e9, 4.87, 0.01);
}

TEST(KvCacheBytes, KeysAndValuesOfEveryBlockAtTheContextLength) {
  core::ModelIR llama;
  llama.layer_count = 32;
  llama.hidden_size = 4096;
  llama.attention_head_count = 32;
  llama.attention_head_count_kv = 8;
  // A head is 4096 / 32 = 128 wide. The first 2 counts keys and values, the last the bytes of an
  // element: 512 MiB in all.
  EXPECT_DOUBLE_EQ(*kv_cache_bytes(llama, 4096), 2.0 * 32 * 8 * 128 * 4096 * 2);
  EXPECT_DOUBLE_EQ(*kv_cache_bytes(llama, 8192), 2.0 * *kv_cache_bytes(llama, 4096));
  core::ModelIR no_grouping = llama;
  no_grouping.attention_head_count_kv.reset();
  // Without a KV head count, every attention head is taken to keep its own keys and values: 32
  // instead of 8.
  EXPECT_DOUBLE_EQ(*kv_cache_bytes(no_grouping, 4096), 4.0 * *kv_cache_bytes(llama, 4096));
  core::ModelIR no_blocks = llama;
  no_blocks.layer_count.reset();
  EXPECT_FALSE(kv_cache_bytes(no_blocks, 4096).has_value());
  core::ModelIR no_heads = llama;
  // A count of zero must be treated as unknown too, since the head width is the hidden size
  // divided by it.
  no_heads.attention_head_count = 0;
  EXPECT_FALSE(kv_cache_bytes(no_heads, 4096).has_value());
}

}  // namespace
}  // namespace quenrith::optimizer
