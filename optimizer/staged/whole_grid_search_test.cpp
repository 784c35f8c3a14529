#include "optimizer/staged/whole_grid_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runtime_error.hpp"
#include "optimizer/staged/estimate.hpp"
#include "optimizer/test_support.hpp"

namespace quenrith::optimizer {
namespace {

using namespace testing;

std::vector<std::string> texts(const std::vector<core::RuntimeConfig>& grid) {
  std::vector<std::string> out;
  // `testing` here is the optimiser's own nested namespace, which name lookup finds before gtest's
  // global one.
  for (const auto& config : grid) out.push_back(testing::text(config));
  return out;
}

// `machine` leaves the compute capability empty, so it is set afterwards. Two cores give the
// thread counts 1, 2 and 4, and 24,576 MB of VRAM leaves room for the grid.
core::HardwareProfile with_capability(std::optional<core::ComputeCapability> capability,
                                      GpuVendor vendor = GpuVendor::Nvidia) {
  core::HardwareProfile hw = machine(2, SimdLevel::AVX2, GpuSpec{24'576, vendor});
  hw.gpu->compute_capability = capability;
  return hw;
}

TEST(WholeGrid, OnnxGetsTensorRtOnlyFromComputeCapabilitySeven) {
  struct Case {
    std::optional<core::ComputeCapability> capability;
    bool tensorrt;
  };
  // 6.1 lies just below the limit and 7.0 exactly on it; 7.5 shows that the minor version does not
  // matter, and the empty value that unknown means no.
  const Case cases[] = {{core::ComputeCapability{6, 1}, false},
                        {core::ComputeCapability{7, 0}, true},
                        {core::ComputeCapability{7, 5}, true},
                        {std::nullopt, false}};
  for (const Case& c : cases) {
    // The model has no parameter count, so the pairs are not dropped for their weight and only the
    // capability decides.
    const auto grid = whole_grid_candidates(with_capability(c.capability), model({.format = ModelFormat::ONNX}));
    const bool has_tensorrt = std::any_of(grid.begin(), grid.end(), [](const core::RuntimeConfig& config) {
      return config.runtime == core::RuntimeKind::TensorRT;
    });
    EXPECT_EQ(has_tensorrt, c.tensorrt);
  }
  // The two remaining ways to fail: no GPU at all, and a GPU of another vendor without a known
  // capability.
  EXPECT_FALSE(has_trt_capable_gpu(machine(8, SimdLevel::AVX2, std::nullopt)));
  EXPECT_FALSE(has_trt_capable_gpu(with_capability(std::nullopt, GpuVendor::Amd)));

  // The four ONNX pairs in order, threads 1, 2 and 4, layers 0, 10, 20, 33.
  const auto grid =
      texts(whole_grid_candidates(with_capability(core::ComputeCapability{8, 9}), model({.format = ModelFormat::ONNX})));
  // Layers vary fastest, then threads, then pairs. Each pair therefore fills 3 × 4 = 12 entries,
  // and a new pair starts at index 12, 24 and 36.
  ASSERT_EQ(grid.size(), 4u * 3u * 4u);
  EXPECT_EQ(grid.front(), "OnnxRuntime/F16/1/512/0");
  EXPECT_EQ(grid[1], "OnnxRuntime/F16/1/512/10");
  EXPECT_EQ(grid[3], "OnnxRuntime/F16/1/512/33");
  EXPECT_EQ(grid[12], "OnnxRuntime/Int8/1/512/0");
  EXPECT_EQ(grid[24], "TensorRT/F16/1/512/0");
  EXPECT_EQ(grid.back(), "TensorRT/Int8/4/512/33");
}

TEST(WholeGrid, GgufLayersAreFixedWhateverTheModelSize) {
  // Compute-bound figures, a KV cache crowding the GPU and a small model change nothing here.
  const core::ModelInfo gguf = model({.param_count = 1'000'000,
                                      .feed_forward_length = 40'000,
                                      .hidden_size = 1'000,
                                      .kv_cache_size_mb = 20'000.0});
  // A model of 1,000,000 parameters is tiny next to 24,576 MB, so the filter removes nothing and
  // all 48 combinations remain.
  const auto grid = texts(whole_grid_candidates(machine(8, SimdLevel::AVX2, GpuSpec{24'576}), gguf));
  ASSERT_EQ(grid.size(), 4u * 3u * 4u);
  const std::vector<std::string> first_pair{"LlamaCpp/Q4_K_M/4/512/0",  "LlamaCpp/Q4_K_M/4/512/10",
                                            "LlamaCpp/Q4_K_M/4/512/20", "LlamaCpp/Q4_K_M/4/512/33",
                                            "LlamaCpp/Q4_K_M/8/512/0"};
  // Five entries are enough to see the layer list run out after index 3 and the thread count step
  // from 4 to 8 at index 4.
  EXPECT_EQ(std::vector<std::string>(grid.begin(), grid.begin() + 5), first_pair);
  EXPECT_EQ(grid[12], "LlamaCpp/Q4_0/4/512/0");
  EXPECT_EQ(grid[24], "LlamaCpp/Q8_0/4/512/0");
  EXPECT_EQ(grid[36], "LlamaCpp/F16/4/512/0");

  // Without a GPU the only layer count is 0, so each pair shrinks from 12 entries to 3.
  const auto cpu_only = texts(whole_grid_candidates(machine(8, SimdLevel::AVX2, std::nullopt), gguf));
  EXPECT_EQ(cpu_only.size(), 4u * 3u);
  EXPECT_EQ(cpu_only.back(), "LlamaCpp/F16/16/512/0");
}

TEST(WholeGrid, MemoryFilterDropsPairsOverNinetyPercentOfVram) {
  const core::ModelInfo seven_b = model({.param_count = 7'000'000'000});
  // A single core yields two distinct thread counts instead of three, hence the factor 2 below.
  // The budget comes from the VRAM, not from the larger 16,000 MB of RAM.
  const auto grid = whole_grid_candidates(machine(1, SimdLevel::AVX2, GpuSpec{8'000}), seven_b);
  // Budget 7,200 MB: F16 (14,000 MB) goes, Q8_0 (7,000 MB) stays.
  ASSERT_EQ(grid.size(), 3u * 2u * 4u);
  // Q8_0 is the last pair listed before F16, so finding it at the end shows that F16 alone was
  // dropped.
  EXPECT_EQ(grid.back().quantization, core::QuantizationStrategy::Q8_0);
}

TEST(WholeGridEstimate, PeakMemoryIsTheWeightsAlone) {
  const core::HardwareProfile hw = machine(8, SimdLevel::AVX2, std::nullopt);
  const core::RuntimeConfig config{core::RuntimeKind::LlamaCpp, core::QuantizationStrategy::Q4_K_M, 8, 512, 0};
  const core::ModelInfo with_kv = model({.param_count = 7'000'000'000, .kv_cache_size_mb = 512.7});
  const core::BenchmarkResult earlier = whole_grid_estimate(config, with_kv, hw);
  const core::BenchmarkResult current = estimate_config(config, with_kv, hw);
  // 7 billion weights at half a byte are 3,500 MB; the 512.7 MB of KV cache must not show up in
  // the figure.
  EXPECT_EQ(earlier.peak_memory_mb, 3'500u);
  // The doubles are compared exactly, so a change to either throughput or latency formula shows up
  // here even if it only alters the rounding.
  EXPECT_EQ(earlier.tokens_per_sec, current.tokens_per_sec);
  EXPECT_EQ(earlier.latency_ms, current.latency_ms);
  // Without a parameter count the weights are taken as 0 MB rather than treated as an error.
  EXPECT_EQ(whole_grid_estimate(config, model({}), hw).peak_memory_mb, 0u);
}

TEST(WholeGridLlamaCliRule, RecognisesTheMissingToolByItsWords) {
  const core::HardwareProfile hw = machine(8, SimdLevel::AVX2, std::nullopt);
  const core::ModelInfo gguf = model({.param_count = 7'000'000'000});
  const core::RuntimeConfig llama{core::RuntimeKind::LlamaCpp, core::QuantizationStrategy::Q4_0, 8, 512, 0};
  // The text matters here: the rule looks for the words "was not found in PATH" inside it.
  const core::Error missing("required binary 'llama-cli' was not found in PATH \u2014 install llama.cpp");
  const auto outcome = [&](core::Result<core::BenchmarkResult> result) { return BenchmarkOutcome{llama, result}; };

  core::CapturingLineSink sink;
  // The first error carries the words directly. The second has them only in a context added around
  // the root message "x", so a check of the root alone would not match it.
  auto replaced = apply_llamacpp_estimates({outcome(std::unexpected(missing)),
                                                    outcome(std::unexpected(core::Error("x").context("wrapped")
                                                                                .context("required binary 'llama-cli' was not found in PATH")))},
                                                   gguf, hw, kWholeGridLlamaCppStandIn, core::kEarlierEdition, sink);
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{
                              "[brimlow] llama-cli not found \u2014 using hardware-aware estimates for GGUF configs"}));
  // Both failures now hold figures, although only one notice was printed for the two.
  ASSERT_TRUE(replaced[0].result && replaced[1].result);
  // Q4_0 also takes half a byte per weight, so the peak is again 3,500 MB.
  EXPECT_EQ(replaced[0].result->peak_memory_mb, 3'500u);

  // Lists that must pass through unchanged: one failure of another kind, one success beside the
  // failure, and no outcomes at all. A single outcome that does not match is enough to prevent the
  // replacement.
  const struct {
    std::vector<BenchmarkOutcome> outcomes;
  } untouched[] = {
      {{outcome(std::unexpected(missing)), outcome(std::unexpected(core::Error("inference failed: boom")))}},
      {{outcome(std::unexpected(missing)), outcome(core::BenchmarkResult{1.0, 1000.0, 1})}},
      {{}},
  };
  for (const auto& c : untouched) {
    core::CapturingLineSink quiet;
    // The table is const, so the call works on a copy and the original outcomes remain for the
    // comparison below.
    const auto result = apply_llamacpp_estimates(c.outcomes, gguf, hw, kWholeGridLlamaCppStandIn, core::kEarlierEdition, quiet);
    EXPECT_TRUE(quiet.lines().empty());
    ASSERT_EQ(result.size(), c.outcomes.size());
    for (std::size_t i = 0; i < result.size(); ++i) EXPECT_EQ(result[i].result.has_value(), c.outcomes[i].result.has_value());
  }
}

}  // namespace
}  // namespace quenrith::optimizer
