/*
 * Checks the planner's arithmetic on invented machines and models: which blocks fit on a GPU, how
 * much memory a row needs, and what decoding speed follows. Each case goes the same way: shaped
 * builds a model from a few figures, inputs_for puts it on a fixed eight-core machine, and
 * plan_row or predict_config turns that into a prediction. The tests never call plan(), so no
 * bandwidth is measured and no kernel probe runs. Most expected values are recomputed here from
 * bytes and bandwidths, so a change to a formula or a default constant shows up as a failed
 * comparison.
 */
#include "optimizer/plan.hpp"

#include <gtest/gtest.h>

#include "core/enums.hpp"

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;
using core::RuntimeKind;

// A model of the shape plans read: parameters, blocks, width, heads and KV heads, context.
core::ModelInfo shaped(std::uint64_t params, std::uint32_t blocks, std::uint32_t width, std::uint32_t heads,
                       std::uint32_t kv_heads, std::uint32_t context) {
  // No tensor infos are set, so the weights are sized from the parameter count and the
  // quantisation's bits per weight.
  core::ModelInfo model;
  model.ir.param_count = params;
  model.ir.layer_count = blocks;
  model.ir.hidden_size = width;
  model.ir.attention_head_count = heads;
  model.ir.attention_head_count_kv = kv_heads;
  model.ir.context_length = context;
  return model;
}

// Heads are 4096 / 32 = 128 wide and 8 of them hold keys and values, so at F16 the cache takes 2 ×
// 32 × 8 × 128 × 2 bytes = 128 KiB per token of context: 16 MiB at 128 tokens, 512 MiB at 4096.
core::ModelInfo llama_8b() { return shaped(8'030'000'000, 32, 4096, 32, 8, 131072); }

core::ModelInfo two_blocks() { return shaped(108'608, 2, 64, 4, 2, 256); }

// Leaves the single-core bandwidth and the core clock unset, so the processor is modelled as 40
// GB/s times an efficiency. A test that wants the cores' model must set both itself.
PredictionInputs inputs_for(core::ModelInfo model, std::optional<core::GpuInfo> gpu, std::optional<double> gpu_gb_per_s,
                      std::uint32_t context) {
  PredictionInputs inputs;
  inputs.model = std::move(model);
  inputs.hw.cpu.core_count = 8;
  inputs.hw.ram = {65536, 32768};
  inputs.hw.gpu = std::move(gpu);
  inputs.cpu_gb_per_s = 40.0;
  inputs.gpu_gb_per_s = gpu_gb_per_s;
  inputs.context_length = context;
  return inputs;
}

// Carries no memory bandwidth: inputs_for takes that separately, so a test can have a card whose
// size is known and whose speed is not.
core::GpuInfo gpu(std::uint64_t vram_mb) { return core::GpuInfo{"Test GPU", vram_mb, std::nullopt, core::GpuVendor::Nvidia}; }

TEST(GpuLayersThatFit, NeverMoreThanTheBlocks) {
  struct Case {
    double vram, content;
    std::uint32_t blocks, layers;
  };
  // The cap matters in the second case: the division alone gives 9984 / (4600 × 1.1 / 32) = 63
  // blocks. In the fifth, 200 − 256 is negative and has to end as 0 in an unsigned result.
  const Case cases[] = {
      {10240, 0.1, 2, 2},        // a tiny model has two blocks, not 28
      {10240, 4600, 32, 32},     // all of it: 4600 × 1.1 + 256 < 10240
      {10240, 9600, 32, 30},     // (10240 − 256) / (9600 × 1.1 / 32) = 30.2
      {10240, 20000, 32, 14},    // (10240 − 256) / 687.5 = 14.5
      {200, 4600, 32, 0},        // the overhead alone does not fit
      {10240, 4600, 0, 0},       // blocks unknown: nothing placed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.vram << " " << c.content << " " << c.blocks);
    EXPECT_EQ(gpu_layers_that_fit(c.vram, c.content, c.blocks), c.layers);
  }
}

TEST(PlanRow, ATwoBlockModelOnALargeGpuPutsItsTwoBlocksThere) {
  const PlanRow row = plan_row(inputs_for(two_blocks(), gpu(10240), 760.0, 256), RuntimeKind::LlamaCpp,
                               QuantizationStrategy::Q4_0);
  EXPECT_EQ(row.gpu_layers, 2u);
  // An absent optional does not equal true, so this also checks that the row has an answer at all.
  EXPECT_EQ(row.fits_vram, true);
  EXPECT_DOUBLE_EQ(row.decoding.cpu_bytes, 0.0);
}

TEST(PlanRow, Llama8bAtQ4KMOnAnRtx3080) {
  // The run the GPU efficiency was derived from (about 112 tokens/s at a short context): this
  // checks the row's layers and memory, not the efficiency, which the next test checks.
  const PlanRow row = plan_row(inputs_for(llama_8b(), gpu(10240), 760.0, 128), RuntimeKind::LlamaCpp,
                               QuantizationStrategy::Q4_K_M);
  EXPECT_EQ(row.gpu_layers, 32u);
  EXPECT_EQ(row.fits_vram, true);
  // ASSERT ends the test here when the speed is absent; the lines below dereference it, which is
  // undefined on an empty optional.
  ASSERT_TRUE(row.decoding.tokens_per_sec.has_value());
  // About 4.87 GB of weights and 0.017 GB of cache at 760 GB/s give a bound near 156 tokens/s, and
  // 0.73 of that is about 114.
  EXPECT_GT(*row.decoding.tokens_per_sec, 100.0);
  EXPECT_LT(*row.decoding.tokens_per_sec, 125.0);
  EXPECT_NEAR(*row.weights_mib, 8.03e9 * 4.85 / 8 / 1048576, 1e-6);
  // The 10 % applies to weights and cache together, and the 256 MiB is added once: (4643 + 16) ×
  // 1.1 + 256 is about 5380 MiB.
  EXPECT_NEAR(*row.total_mib, (*row.weights_mib + *row.kv_cache_mib) * 1.1 + 256, 1e-6);
}

// The GPU efficiency against published llama-bench runs it was not derived from: Llama 2 7B
// (6.74 billion parameters, 32 blocks, every head a KV head) on an RTX 3090 (936 GB/s), tg128,
// from the tables of llama.cpp pull request 4766. Within 2/3 to 3/2 of each: a prediction, not a
// measurement (4-bit kernels of that build reached less of the bound than 8B Q4_K_M later).
TEST(PlanRow, TheGpuEfficiencyHoldsForRunsItWasNotDerivedFrom) {
  struct Case {
    QuantizationStrategy quantization;
    double published_tokens_per_sec;
  };
  for (const Case c : {Case{QuantizationStrategy::F16, 48.52}, Case{QuantizationStrategy::Q4_0, 121.82}}) {
    SCOPED_TRACE(core::to_text(c.quantization));
    // At F16 this is 13.48 GB of weights and 0.07 GB of cache, so 936 GB/s at 0.73 predicts about
    // 50 tokens/s against the published 48.52.
    const PlanRow row = plan_row(inputs_for(shaped(6'738'415'616, 32, 4096, 32, 32, 4096), gpu(24576), 936.0, 128),
                                 RuntimeKind::LlamaCpp, c.quantization);
    EXPECT_EQ(row.gpu_layers, 32u);
    ASSERT_TRUE(row.decoding.tokens_per_sec.has_value());
    const double ratio = *row.decoding.tokens_per_sec / c.published_tokens_per_sec;
    // The two limits are reciprocals, so predicting too fast and too slow are allowed the same
    // factor.
    EXPECT_GT(ratio, 2.0 / 3.0);
    EXPECT_LT(ratio, 1.5);
  }
}

TEST(PlanRow, WhatDoesNotFitSpillsToTheProcessorAndSlowsDown) {
  const PredictionInputs inputs = inputs_for(llama_8b(), gpu(10240), 760.0, 4096);
  const PlanRow f16 = plan_row(inputs, RuntimeKind::LlamaCpp, QuantizationStrategy::F16);
  const PlanRow q8 = plan_row(inputs, RuntimeKind::LlamaCpp, QuantizationStrategy::Q8_0);
  const PlanRow q4 = plan_row(inputs, RuntimeKind::LlamaCpp, QuantizationStrategy::Q4_0);
  // F16 needs about 15316 MiB of weights and 512 of cache. With the 10 % that is 544 MiB a block,
  // so 9984 MiB hold 18 of the 32 and the other 14 are read at the processor's 40 GB/s.
  EXPECT_EQ(f16.fits_vram, false);
  EXPECT_LT(f16.gpu_layers, 32u);
  EXPECT_GT(f16.gpu_layers, 0u);
  EXPECT_GT(f16.decoding.cpu_bytes, 0.0);
  EXPECT_EQ(q4.gpu_layers, 32u);
  EXPECT_LT(*f16.decoding.tokens_per_sec, *q8.decoding.tokens_per_sec);
  // Q8_0 still fits whole, at about 9770 of 10240 MiB, so it trails Q4_0 only by reading more
  // bytes, not by spilling.
  EXPECT_LT(*q8.decoding.tokens_per_sec, *q4.decoding.tokens_per_sec);
}

TEST(PlanRow, WithoutAGpuEverythingIsReadByTheProcessor) {
  const PredictionInputs inputs = inputs_for(llama_8b(), std::nullopt, std::nullopt, 4096);
  const PlanRow q8 = plan_row(inputs, RuntimeKind::LlamaCpp, QuantizationStrategy::Q8_0);
  // Absent rather than false: without a GPU the question has no answer.
  EXPECT_EQ(q8.fits_vram, std::nullopt);
  EXPECT_EQ(q8.gpu_layers, 0u);
  EXPECT_EQ(q8.fits_ram, true);
  // 8.5 GB of weights and 0.5 GB of cache over 40 GB/s at the default efficiency.
  const double bytes = 8.03e9 * 8.5 / 8 + 2.0 * 32 * 8 * 128 * 4096 * 2;
  // About 9.07 GB per token at 40 GB/s bounds the speed near 4.4 tokens/s; the efficiency of 0.85
  // brings it to about 3.75.
  EXPECT_NEAR(*q8.decoding.tokens_per_sec, 40e9 / bytes * kDefaultCpuEfficiency, 1e-9);
}

TEST(PlanRow, ASlidingWindowModelsCacheIsWhatLlamaCppAllocates) {
  // Gemma 3 1B: of its 26 layers 4 keep the whole context, 22 the window of 512 and a
  // micro-batch; keys and values 256 wide, one KV head.
  core::ModelInfo gemma3 = shaped(1'000'000'000, 26, 1152, 4, 1, 32768);
  // The fields set here give no count of windowed layers, so the split into 4 and 22 rests on the
  // architecture name and the block count. The key and value lengths are needed because width over
  // heads would give 1152 / 4 = 288, not 256.
  gemma3.ir.architecture = "gemma3";
  gemma3.ir.attention_key_length = 256;
  gemma3.ir.attention_value_length = 256;
  gemma3.ir.sliding_window = 512;
  const PredictionInputs inputs = inputs_for(gemma3, std::nullopt, std::nullopt, 32768);
  // Bytes one layer keeps per token: 256 values, for keys and for values, at two bytes each, so
  // 1024.
  const double cell = 256.0 * 2 * 2;
  // The windowed layers hold 512 + 512 = 1024 tokens. That makes 128 MiB for the full layers and
  // 22 MiB for the others, where 26 full layers would take 832 MiB.
  const double kv = 4 * 32768 * cell + 22 * 1024 * cell;
  const PlanRow row = plan_row(inputs, RuntimeKind::LlamaCpp, QuantizationStrategy::F16);
  EXPECT_DOUBLE_EQ(*row.kv_cache_mib, kv / 1048576);
  // A token reads the same cache: the windowed layers never hold more than their window.
  EXPECT_DOUBLE_EQ(row.decoding.cpu_bytes, weight_bytes(1'000'000'000, QuantizationStrategy::F16) + kv);
}

TEST(PlanRow, AGpuOfUnknownBandwidthGivesNoSpeedButItsLayers) {
  const PlanRow row = plan_row(inputs_for(llama_8b(), gpu(10240), std::nullopt, 4096), RuntimeKind::LlamaCpp,
                               QuantizationStrategy::Q4_0);
  // Placement depends on memory alone, so it must survive a missing bandwidth.
  EXPECT_EQ(row.gpu_layers, 32u);
  EXPECT_FALSE(row.decoding.tokens_per_sec.has_value());
  EXPECT_NE(row.decoding.unknown.find("GPU"), std::string::npos);
}

TEST(PlanRow, AModelWithoutFiguresHasNoSizesOrSpeed) {
  const PlanRow row = plan_row(inputs_for(core::ModelInfo{}, gpu(10240), 760.0, 4096), RuntimeKind::LlamaCpp,
                               QuantizationStrategy::Q4_0);
  // Without a parameter count the sizes stay absent instead of becoming zero, which would look
  // like a model that fits anywhere. The layer count is not optional, so it falls back to 0.
  EXPECT_FALSE(row.total_mib.has_value());
  EXPECT_FALSE(row.fits_vram.has_value());
  EXPECT_FALSE(row.decoding.tokens_per_sec.has_value());
  EXPECT_EQ(row.gpu_layers, 0u);
}

TEST(PlanRow, ACalibrationReplacesItsRuntimesProcessorEfficiency) {
  PredictionInputs inputs = inputs_for(llama_8b(), std::nullopt, std::nullopt, 4096);
  const double before = *plan_row(inputs, RuntimeKind::LlamaCpp, QuantizationStrategy::Q8_0).decoding.tokens_per_sec;
  // The calibration comes from a Q4_0 run but is checked on Q8_0 below: it is looked up by
  // runtime, whatever the quantisation.
  inputs.calibrations.push_back(Calibration{RuntimeKind::LlamaCpp, kDefaultCpuEfficiency / 2, 0.5,
                                            QuantizationStrategy::Q4_0, 1.0, 2.0, "2025-01-01T00:00:00Z"});
  EXPECT_NEAR(*plan_row(inputs, RuntimeKind::LlamaCpp, QuantizationStrategy::Q8_0).decoding.tokens_per_sec,
              before / 2, 1e-9);
  // Comparing with the llama.cpp figure works because Int8 is sized like Q8_0 and both runtimes
  // start from the same default efficiency.
  EXPECT_NEAR(*plan_row(inputs, RuntimeKind::OnnxRuntime, QuantizationStrategy::Int8).decoding.tokens_per_sec, before,
              1e-9);
}

TEST(PlanQuantizations, AGgufPlanListsThePlainKindsThenTheCopiesMadeWithAMatrix) {
  using Q = QuantizationStrategy;
  const std::vector<Q> gguf = plan_quantizations(core::ModelFormat::GGUF);
  // The list is cut after its four plain kinds; another plain kind would have to move this cut and
  // the one for the matrix copies.
  const std::vector<Q> plain(gguf.begin(), gguf.begin() + 4);
  EXPECT_EQ(plain, (std::vector<Q>{Q::F16, Q::Q8_0, Q::Q4_K_M, Q::Q4_0}));
  const std::vector<Q> matrix(gguf.begin() + 4, gguf.end());
  EXPECT_EQ(matrix, (std::vector<Q>{Q::Q4_K_M_imatrix, Q::Q4_K_S_imatrix, Q::IQ4_NL, Q::IQ4_XS, Q::Q3_K_M_imatrix,
                                    Q::IQ3_M}));
  const PredictionInputs inputs = inputs_for(llama_8b(), std::nullopt, std::nullopt, 4096);
  for (Q q : plain) EXPECT_FALSE(plan_row(inputs, RuntimeKind::LlamaCpp, q).needs_importance_matrix);
  // Finest first: each copy no larger than the one before.
  double previous = 1e30;
  for (Q q : matrix) {
    SCOPED_TRACE(core::to_text(q));
    const PlanRow row = plan_row(inputs, RuntimeKind::LlamaCpp, q);
    EXPECT_TRUE(row.needs_importance_matrix);
    // Tests that the size is present, not that it is non-zero.
    ASSERT_TRUE(row.weights_mib);
    EXPECT_LE(*row.weights_mib, previous);
    previous = *row.weights_mib;
  }
  EXPECT_EQ(plan_quantizations(core::ModelFormat::ONNX), (std::vector<Q>{Q::F16, Q::Int8}));
}

TEST(PlanJson, ARowOfACopyMadeWithAMatrixSaysSo) {
  PlanReport report;
  report.inputs = inputs_for(llama_8b(), std::nullopt, std::nullopt, 4096);
  report.rows = {plan_row(report.inputs, RuntimeKind::LlamaCpp, QuantizationStrategy::Q4_K_M),
                 plan_row(report.inputs, RuntimeKind::LlamaCpp, QuantizationStrategy::IQ4_XS)};
  const core::JsonValue value = to_json_value(report);
  EXPECT_TRUE(value["rows"][0]["importance_matrix"].is_null());
  // The wording is spelled out instead of taken from kNeedsImportanceMatrix, so changing the text
  // that JSON readers see fails here.
  EXPECT_EQ(value["rows"][1]["importance_matrix"], "needs an importance matrix (one pass over a text)");
  EXPECT_EQ(value["rows"][1]["quantization"], "IQ4_XS");
}

TEST(PlanContext, TheCallersElseTheModelsCapped) {
  core::ModelIR ir;
  EXPECT_EQ(plan_context(ir, std::nullopt), kDefaultPlanContext);
  ir.context_length = 256;
  EXPECT_EQ(plan_context(ir, std::nullopt), 256u);
  ir.context_length = 131072;
  EXPECT_EQ(plan_context(ir, std::nullopt), kDefaultPlanContext);
  // The cap of 4096 limits only the model's own figure; a caller's larger request passes
  // unchanged.
  EXPECT_EQ(plan_context(ir, 32768), 32768u);
}

TEST(PredictConfig, FewerThreadsThanCoresReadLess) {
  const PredictionInputs inputs = inputs_for(llama_8b(), std::nullopt, std::nullopt, 4096);
  const auto rate = [&](std::uint32_t threads) {
    return *predict_config(inputs, core::RuntimeConfig{RuntimeKind::LlamaCpp, QuantizationStrategy::Q4_0, threads, 512, 0})
                .tokens_per_sec;
  };
  // In the bandwidth form, four of eight cores read at half of 40 GB/s. Threads beyond the cores
  // are ignored, unlike in the cores' model tested next.
  EXPECT_NEAR(rate(4), rate(8) / 2, 1e-9);
  EXPECT_DOUBLE_EQ(rate(16), rate(8));
}

TEST(PredictConfig, WithTheCoresFiguresLlamaCppsKernelsCount) {
  PredictionInputs inputs = inputs_for(llama_8b(), std::nullopt, std::nullopt, 64);
  // This figure and the clock together switch llama.cpp to the cores' model. No kernel figures are
  // given, so the cycles come from cpu_cycles_per_weight.
  inputs.cpu_single_core_gb_per_s = 10.0;
  inputs.core_ghz = 2.0;
  const auto rate = [&](RuntimeKind runtime, QuantizationStrategy q, std::uint32_t threads) {
    return *predict_config(inputs, core::RuntimeConfig{runtime, q, threads, 512, 0}).tokens_per_sec;
  };
  const double kv = *kv_cache_bytes(inputs.model.ir, 64);
  // Reading and computing times are added, not overlapped, and only the computing is divided by
  // the threads.
  const auto seconds = [&](QuantizationStrategy q, double reading_gb_per_s, double threads) {
    return (weight_bytes(8'030'000'000, q) + kv) / (reading_gb_per_s * 1e9) +
           8.03e9 * *cpu_cycles_per_weight(RuntimeKind::LlamaCpp, q) / 2e9 / threads;
  };
  // Every core reads at the machine's 40 GB/s; two read 20, one core's 10 each.
  EXPECT_NEAR(rate(RuntimeKind::LlamaCpp, QuantizationStrategy::Q4_0, 8), 1.0 / seconds(QuantizationStrategy::Q4_0, 40, 8),
              1e-9);
  // Reading 8.54 GB at 20 GB/s takes 0.427 s, and 8.03e9 weights × 0.24 cycles at 2 GHz over two
  // threads take 0.482 s: about 1.1 tokens/s.
  EXPECT_NEAR(rate(RuntimeKind::LlamaCpp, QuantizationStrategy::Q8_0, 2), 1.0 / seconds(QuantizationStrategy::Q8_0, 20, 2),
              1e-9);
  EXPECT_DOUBLE_EQ(rate(RuntimeKind::LlamaCpp, QuantizationStrategy::Q4_0, 0), rate(RuntimeKind::LlamaCpp, QuantizationStrategy::Q4_0, 8));
  // Twice as many threads as cores doubles the time of the whole token, reading included.
  EXPECT_NEAR(rate(RuntimeKind::LlamaCpp, QuantizationStrategy::Q4_0, 16),
              rate(RuntimeKind::LlamaCpp, QuantizationStrategy::Q4_0, 8) / 2, 1e-9);
  // ONNX Runtime's kernels have no figure: its bandwidth at the default efficiency.
  EXPECT_NEAR(rate(RuntimeKind::OnnxRuntime, QuantizationStrategy::Int8, 8),
              40e9 * kDefaultCpuEfficiency / (weight_bytes(8'030'000'000, QuantizationStrategy::Int8) + kv), 1e-9);
  // A plan's rows use every core.
  EXPECT_DOUBLE_EQ(*plan_row(inputs, RuntimeKind::LlamaCpp, QuantizationStrategy::Q4_0).decoding.tokens_per_sec,
                   rate(RuntimeKind::LlamaCpp, QuantizationStrategy::Q4_0, 8));
  // The cores' model already holds the losses that 0.85 stands for, so applying that efficiency as
  // well would count them twice.
  EXPECT_DOUBLE_EQ(cpu_efficiency_for(inputs, RuntimeKind::LlamaCpp), kDefaultCpuCoreEfficiency);
  EXPECT_DOUBLE_EQ(cpu_efficiency_for(inputs, RuntimeKind::OnnxRuntime), kDefaultCpuEfficiency);
}

}  // namespace
}  // namespace quenrith::optimizer
