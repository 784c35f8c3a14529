/*
 * Pins the grid rules one by one, then the assembled grid. Most tests are tables that place inputs
 * on both sides of a threshold, because truncation and strict comparisons decide what happens
 * there. Later tests rely on the earlier rules: the expected grid sizes and entries follow from
 * the pair, thread and layer lists checked separately above them. Models and machines are built
 * from small specs that name just the figures a case depends on.
 */
#include "optimizer/staged/candidate_grid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "optimizer/test_support.hpp"

namespace quenrith::optimizer {
namespace {

using namespace testing;

// Covers both edges of each band as well as the three ways of having no usable ratio: no
// feed-forward length, no hidden size, and a hidden size of 0, which must not reach the division.
TEST(ClassifyWorkload, RatioBoundsAndMissingFigures) {
  struct Case {
    std::optional<std::uint64_t> feed_forward;
    std::optional<std::uint32_t> hidden;
    WorkloadKind expected;
  };
  const Case cases[] = {
      {14336, 4096, WorkloadKind::Balanced},      // ratio 3 (3.5 truncated)
      {11008, 4096, WorkloadKind::MemoryBound},   // ratio 2
      {12287, 4096, WorkloadKind::MemoryBound},   // 2.9997 truncates to 2
      {32767, 4096, WorkloadKind::Balanced},      // 7.9998 truncates to 7
      {32768, 4096, WorkloadKind::ComputeBound},  // ratio 8
      {std::nullopt, 4096, WorkloadKind::Balanced},
      {14336, std::nullopt, WorkloadKind::Balanced},
      {14336, 0, WorkloadKind::Balanced},
  };
  for (const Case& c : cases) {
    // Absent figures are printed as 0 in the trace, so the missing-hidden case and the zero-hidden
    // case carry the same label.
    SCOPED_TRACE("ffl=" + std::to_string(c.feed_forward.value_or(0)) +
                 " hidden=" + std::to_string(c.hidden.value_or(0)));
    EXPECT_EQ(classify_workload(model({.feed_forward_length = c.feed_forward, .hidden_size = c.hidden})),
              c.expected);
  }
  // The texts come from an array indexed in enumerator order, so reordering the enum without the
  // array shows up here.
  EXPECT_EQ(core::to_text(WorkloadKind::MemoryBound), "MemoryBound");
  EXPECT_EQ(core::to_text(WorkloadKind::ComputeBound), "ComputeBound");
  EXPECT_EQ(core::to_text(WorkloadKind::Balanced), "Balanced");
}

// Seven billion parameters make the arithmetic easy to follow: at 2 bytes each that is 14000
// decimal MB, at 1 byte 7000 and at half a byte 3500. The figures are exact in a double, so plain
// equality is enough.
TEST(BytesPerParam, TableAndWeightEstimateInDecimalMegabytes) {
  const std::pair<Q, double> table[] = {{Q::F16, 2.0},    {Q::Q8_0, 1.0}, {Q::Q4_K_M, 0.5},
                                        {Q::Q4_0, 0.5},   {Q::Int8, 1.0}, {Q::Int4, 0.5}};
  const core::ModelInfo seven_b = model({.param_count = 7'000'000'000});
  for (const auto& [q, bytes] : table) {
    SCOPED_TRACE(core::to_text(q));
    EXPECT_EQ(bytes_per_param(q), bytes);
    EXPECT_EQ(weights_mb(seven_b, q), 7'000.0 * bytes);
  }
  // A model without a parameter count must give no size at all, not 0, since 0 would pass a memory
  // filter unnoticed.
  EXPECT_EQ(weights_mb(model({}), Q::F16), std::nullopt);
}

// The core counts are picked for the edges: 0 turns all three values into 1, 33 has only its
// double capped (66 to 64), and 128 has half, once and twice all landing on 64, leaving a single
// entry.
TEST(ThreadValues, HalfOnceTwiceClampedAndDeduplicated) {
  const std::pair<std::uint32_t, std::vector<std::uint32_t>> cases[] = {
      {0, {1}}, {1, {1, 2}}, {4, {2, 4, 8}}, {8, {4, 8, 16}}, {33, {16, 33, 64}}, {48, {24, 48, 64}}, {128, {64}},
  };
  for (const auto& [cores, expected] : cases) {
    SCOPED_TRACE(cores);
    EXPECT_EQ(thread_values(cores), expected);
  }
}

// Checks the ceiling and the list derived from it in the same row, so each row shows the full path
// from VRAM to layer counts. The last five rows have no parameter count and sit on the VRAM steps;
// the others use the share of the weights that fits.
TEST(GpuLayers, CeilingFromVramAndParameterCount) {
  struct Case {
    std::optional<std::uint64_t> vram;
    std::optional<std::uint64_t> params;
    std::uint32_t n;
    std::vector<std::uint32_t> values;
  };
  const Case cases[] = {
      {std::nullopt, 7'000'000'000, 0, {0}},             // no GPU
      {8'000, 7'000'000'000, 19, {0, 4, 9, 14, 19}},     // 8000 / 13351.4 × 32 = 19.17
      {24'576, 7'000'000'000, 32, {0, 8, 16, 24, 32}},   // everything fits: capped at 32
      {850, 7'000'000'000, 2, {0, 1, 2}},                // 2.04
      {500, 7'000'000'000, 1, {0, 1}},                   // 1.20
      {1, 7'000'000'000, 0, {0}},                        // nothing worth offloading
      {24'576, 0, 0, {0}},                               // no weights
      {4'095, std::nullopt, 16, {0, 4, 8, 12, 16}},
      {4'096, std::nullopt, 32, {0, 8, 16, 24, 32}},
      {12'287, std::nullopt, 32, {0, 8, 16, 24, 32}},
      {12'288, std::nullopt, 48, {0, 12, 24, 36, 48}},
      {24'576, std::nullopt, 48, {0, 12, 24, 36, 48}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.vram.value_or(0)) + " MB, params " + std::to_string(c.params.value_or(0)));
    EXPECT_EQ(max_gpu_layers(c.vram, c.params), c.n);
    // The list is computed from the expected ceiling rather than the returned one, so an error in
    // the first function does not also fail this check.
    EXPECT_EQ(gpu_layer_values(c.n), c.values);
  }
}

// Compares whole lists, so a pair that is missing, extra or out of place fails. The three specs
// differ only in feed-forward length, giving ratios of 3, 8 and 2 over the same hidden size.
TEST(CandidatePairs, OrdersByFormatWorkloadAndGpu) {
  const ModelSpec balanced{.feed_forward_length = 14336, .hidden_size = 4096};
  const ModelSpec compute{.feed_forward_length = 32768, .hidden_size = 4096};
  const ModelSpec memory{.feed_forward_length = 11008, .hidden_size = 4096};
  // Takes the spec by value, so the shared constants keep their format and still serve the GGUF
  // cases.
  const auto onnx = [](ModelSpec spec) {
    spec.format = ModelFormat::ONNX;
    return spec;
  };
  const std::optional<GpuSpec> none;
  const GpuSpec nvidia{24'576, GpuVendor::Nvidia};
  const GpuSpec amd{16'384, GpuVendor::Amd};
  const GpuSpec unknown{16'384, GpuVendor::Unknown};
  struct Case {
    const char* name;
    ModelSpec spec;
    std::optional<GpuSpec> gpu;
    std::vector<CandidatePair> expected;
  };
  // Each quantisation appears for both runtimes before the next one starts. The memory-bound row
  // expects this same list even with an NVIDIA GPU, since neither changes the GGUF order.
  const std::vector<CandidatePair> gguf_default{{R::LlamaCpp, Q::Q4_K_M}, {R::Ollama, Q::Q4_K_M},
                                                {R::LlamaCpp, Q::Q4_0},   {R::Ollama, Q::Q4_0},
                                                {R::LlamaCpp, Q::Q8_0},   {R::Ollama, Q::Q8_0},
                                                {R::LlamaCpp, Q::F16},    {R::Ollama, Q::F16}};
  const Case cases[] = {
      {"gguf balanced", balanced, none, gguf_default},
      {"gguf memory-bound", memory, nvidia, gguf_default},
      {"gguf compute-bound",
       compute,
       none,
       {{R::LlamaCpp, Q::F16},
        {R::Ollama, Q::F16},
        {R::LlamaCpp, Q::Q8_0},
        {R::Ollama, Q::Q8_0},
        {R::LlamaCpp, Q::Q4_K_M},
        {R::Ollama, Q::Q4_K_M},
        {R::LlamaCpp, Q::Q4_0},
        {R::Ollama, Q::Q4_0}}},
      {"onnx no gpu", onnx(balanced), none, {{R::OnnxRuntime, Q::F16}, {R::OnnxRuntime, Q::Int8}}},
      {"onnx amd",
       onnx(balanced),
       amd,
       {{R::OnnxRuntime, Q::F16}, {R::OnnxRuntime, Q::Int8}, {R::Vllm, Q::F16}, {R::Vllm, Q::Q8_0}}},
      {"onnx unknown vendor",
       onnx(compute),
       unknown,
       {{R::OnnxRuntime, Q::F16}, {R::OnnxRuntime, Q::Int8}, {R::Vllm, Q::F16}, {R::Vllm, Q::Q8_0}}},
      {"onnx nvidia",
       onnx(balanced),
       nvidia,
       {{R::OnnxRuntime, Q::F16},
        {R::OnnxRuntime, Q::Int8},
        {R::TensorRT, Q::F16},
        {R::TensorRT, Q::Int8},
        {R::Vllm, Q::F16},
        {R::Vllm, Q::Q8_0}}},
      {"onnx nvidia memory-bound: integer pairs first, stable",
       onnx(memory),
       nvidia,
       {{R::OnnxRuntime, Q::Int8},
        {R::TensorRT, Q::Int8},
        {R::OnnxRuntime, Q::F16},
        {R::TensorRT, Q::F16},
        {R::Vllm, Q::F16},
        {R::Vllm, Q::Q8_0}}},
      {"onnx no gpu memory-bound", onnx(memory), none, {{R::OnnxRuntime, Q::Int8}, {R::OnnxRuntime, Q::F16}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(candidate_pairs(machine(8, SimdLevel::AVX2, c.gpu), model(c.spec)), c.expected);
  }
}

TEST(GridBatchSize, HalvedOnlyWhenKvCacheCrowdsTheGpu) {
  struct Case {
    const char* name;
    std::optional<GpuSpec> gpu;
    std::optional<double> kv;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"no gpu, huge kv", std::nullopt, 1e9, 512},
      {"kv unknown", GpuSpec{10'000}, std::nullopt, 512},
      {"kv exactly 30 %", GpuSpec{10'000}, 3'000.0, 512},
      {"kv above 30 %", GpuSpec{10'000}, 3'000.5, 256},
      {"kv not a number", GpuSpec{10'000}, std::numeric_limits<double>::quiet_NaN(), 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grid_batch_size(machine(8, SimdLevel::AVX2, c.gpu), model({.kv_cache_size_mb = c.kv})), c.expected);
  }
}

// The quantisations present in a grid, in first-appearance order.
std::vector<Q> grid_quantizations(const std::vector<core::RuntimeConfig>& grid) {
  std::vector<Q> seen;
  for (const core::RuntimeConfig& c : grid) {
    // The linear search is enough for a handful of kinds. Keeping first appearance instead of
    // sorting lets the caller check the preference order along with the filter.
    if (std::find(seen.begin(), seen.end(), c.quantization) == seen.end()) seen.push_back(c.quantization);
  }
  return seen;
}

// The budget is 90 % of VRAM. At 10000 it is 9000, so Q8_0 at one byte per weight passes with 9
// billion parameters and fails with one more. In the last row even the 4-bit kinds need 3500
// against 900, which leaves an empty grid rather than an error.
TEST(GenerateCandidates, MemoryFilterDropsPairsAboveNinetyPercentOfVram) {
  struct Case {
    const char* name;
    std::optional<GpuSpec> gpu;
    std::optional<std::uint64_t> params;
    std::vector<Q> kept;
  };
  const Case cases[] = {
      {"8000 MB: F16 (14000) over 7200", GpuSpec{8'000}, 7'000'000'000, {Q::Q4_K_M, Q::Q4_0, Q::Q8_0}},
      {"7000 MB: Q8_0 (7000) over 6300", GpuSpec{7'000}, 7'000'000'000, {Q::Q4_K_M, Q::Q4_0}},
      {"Q8_0 equal to the budget passes", GpuSpec{10'000}, 9'000'000'000, {Q::Q4_K_M, Q::Q4_0, Q::Q8_0}},
      {"one parameter over the budget", GpuSpec{10'000}, 9'000'000'001, {Q::Q4_K_M, Q::Q4_0}},
      {"no gpu: no filter", std::nullopt, 70'000'000'000, {Q::Q4_K_M, Q::Q4_0, Q::Q8_0, Q::F16}},
      {"no parameter count: no filter", GpuSpec{1'000}, std::nullopt, {Q::Q4_K_M, Q::Q4_0, Q::Q8_0, Q::F16}},
      {"nothing fits: empty grid", GpuSpec{1'000}, 7'000'000'000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto grid = generate_candidates(machine(8, SimdLevel::AVX2, c.gpu), model({.param_count = c.params}));
    EXPECT_EQ(grid_quantizations(grid), c.kept);
  }
}

// Eight cores give threads 4, 8 and 16. At 24576 MiB the whole model fits, so the layers are 0, 8,
// 16, 24 and 32, and the F16 weights (14000) stay below the budget of about 22118. That makes 120
// entries; without a GPU the only layer count is 0, leaving 24.
TEST(GenerateCandidates, GridSizeIsPairsTimesThreadsTimesLayers) {
  const core::ModelInfo seven_b = model({.param_count = 7'000'000'000});
  const auto with_gpu = generate_candidates(machine(8, SimdLevel::AVX2, GpuSpec{24'576}), seven_b);
  const auto without_gpu = generate_candidates(machine(8, SimdLevel::AVX2, std::nullopt), seven_b);
  EXPECT_EQ(with_gpu.size(), 8u * 3u * 5u);
  EXPECT_EQ(without_gpu.size(), 8u * 3u * 1u);
  for (const auto& c : without_gpu) EXPECT_EQ(c.gpu_layers, 0u);

  // Pair outermost, then threads, then layers: entry index = pair × 15 + thread × 5 + layer.
  const std::pair<std::size_t, const char*> probes[] = {
      {0, "LlamaCpp/Q4_K_M/4/512/0"},   {1, "LlamaCpp/Q4_K_M/4/512/8"},  {4, "LlamaCpp/Q4_K_M/4/512/32"},
      {5, "LlamaCpp/Q4_K_M/8/512/0"},   {14, "LlamaCpp/Q4_K_M/16/512/32"}, {15, "Ollama/Q4_K_M/4/512/0"},
      {119, "Ollama/F16/16/512/32"},
  };
  for (const auto& [index, expected] : probes) EXPECT_EQ(testing::text(with_gpu[index]), expected) << index;
}

TEST(GenerateCandidates, SmallGridListedInFull) {
  // ONNX on one core without a GPU, KV cache large but no GPU to crowd: batch stays 512.
  const auto grid = generate_candidates(machine(1, SimdLevel::None, std::nullopt),
                                        model({.format = ModelFormat::ONNX, .kv_cache_size_mb = 1e6}));
  std::vector<std::string> texts;
  for (const auto& c : grid) texts.push_back(testing::text(c));
  // One core gives thread counts 1 and 2, since the half rounds down to 0 and is raised to 1. Two
  // pairs, two thread counts and one layer count make four entries.
  EXPECT_EQ(texts, (std::vector<std::string>{"OnnxRuntime/F16/1/512/0", "OnnxRuntime/F16/2/512/0",
                                             "OnnxRuntime/Int8/1/512/0", "OnnxRuntime/Int8/2/512/0"}));

  // A crowded GPU halves the batch for every entry.
  const auto crowded = generate_candidates(machine(1, SimdLevel::None, GpuSpec{1'000, GpuVendor::Amd}),
                                           model({.format = ModelFormat::ONNX, .kv_cache_size_mb = 400.0}));
  // Without this check an empty grid would let the loop below pass without testing anything.
  ASSERT_FALSE(crowded.empty());
  for (const auto& c : crowded) EXPECT_EQ(c.batch_size, 256u);
}

}  // namespace
}  // namespace quenrith::optimizer
