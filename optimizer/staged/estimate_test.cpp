/*
 * Pins the figures of the hardware-aware estimate, from the condensed machine and workload data
 * through runtime elimination to the substitution of estimates for failed benchmarks. Tests build
 * inputs with the helpers of test_support.hpp and mostly run tables of named cases, so a failure
 * message carries the case name. The workload and preselection tests pass through
 * `hardware_summary` first, which means a mistake there surfaces in them as well. Expected
 * throughputs and memory sizes are written out as numbers, so changing a factor in the estimate
 * means recomputing the tables by hand.
 */
#include "optimizer/staged/estimate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/runtime_error.hpp"
#include "optimizer/test_support.hpp"

namespace quenrith::optimizer {
namespace {

using namespace testing;

// The capability is set on the profile after `machine` has built it, and must reach the summary
// unchanged. The three machines cover an NVIDIA GPU, another vendor's GPU and no GPU.
TEST(HardwareSummary, CopiesTheFiguresTheRulesRead) {
  core::HardwareProfile hw = machine(12, SimdLevel::AVX512, GpuSpec{24'576, GpuVendor::Nvidia}, 30'000);
  hw.gpu->compute_capability = core::ComputeCapability{8, 9};
  const HardwareSummary with_gpu = hardware_summary(hw);
  EXPECT_EQ(with_gpu.gpu_vram_mib, 24'576u);
  EXPECT_EQ(with_gpu.ram_available_mib, 30'000u);
  EXPECT_EQ(with_gpu.compute_capability, (core::ComputeCapability{8, 9}));
  EXPECT_EQ(with_gpu.core_count, 12u);
  EXPECT_TRUE(with_gpu.has_gpu);
  EXPECT_TRUE(with_gpu.is_nvidia);
  EXPECT_EQ(with_gpu.simd_level, SimdLevel::AVX512);

  const HardwareSummary amd = hardware_summary(machine(4, SimdLevel::AVX, GpuSpec{0, GpuVendor::Amd}));
  EXPECT_EQ(amd.gpu_vram_mib, 0u);  // present, even when 0
  EXPECT_TRUE(amd.has_gpu);
  EXPECT_FALSE(amd.is_nvidia);

  // An absent GPU must give no VRAM figure instead of 0. The KV rule depends on the difference: a
  // GPU of 0 MB sets a limit of 0, while no GPU at all moves the limit to free RAM.
  const HardwareSummary cpu_only = hardware_summary(machine(4, SimdLevel::AVX, std::nullopt));
  EXPECT_EQ(cpu_only.gpu_vram_mib, std::nullopt);
  EXPECT_FALSE(cpu_only.has_gpu);
  EXPECT_FALSE(cpu_only.is_nvidia);
}

// The footprint has to come through exactly, without conversion, even when a parameter count is
// present. With the count alone the size is 6'738'415'616 × 2 / 10^6 = 13'476.831232, a computed
// value and so compared with floating-point tolerance.
TEST(WorkloadProfile, Fp16SizePrefersTheFootprint) {
  const HardwareSummary summary = hardware_summary(machine(8, SimdLevel::AVX2, std::nullopt));
  const WorkloadProfile footprint =
      workload_profile(model({.param_count = 7'000'000'000, .memory_footprint_mb = 13'476.0}), summary);
  EXPECT_TRUE(footprint.fp16_size_known);
  EXPECT_EQ(footprint.fp16_size_mb, 13'476.0);
  EXPECT_EQ(footprint.param_count, 7'000'000'000u);

  const WorkloadProfile params = workload_profile(model({.param_count = 6'738'415'616}), summary);
  EXPECT_TRUE(params.fp16_size_known);
  EXPECT_DOUBLE_EQ(params.fp16_size_mb, 13'476.831232);

  // With neither source the size keeps its default of 0.0, so readers must test `fp16_size_known`
  // before using it.
  const WorkloadProfile unknown = workload_profile(model({}), summary);
  EXPECT_FALSE(unknown.fp16_size_known);
  EXPECT_EQ(unknown.param_count, std::nullopt);

  // The workload kind comes from the layer shape and needs no size figure: this model has neither
  // a parameter count nor a footprint.
  EXPECT_EQ(workload_profile(model({.feed_forward_length = 11008, .hidden_size = 4096}), summary).workload,
            WorkloadKind::MemoryBound);
}

// The comparison is strict, so a cache equal to the limit is not pressure: 20 % of 16'000 is
// 3'200, and 3'200.0 stays false.
TEST(WorkloadProfile, KvPressureAgainstVramOrFreeRam) {
  struct Case {
    const char* name;
    std::optional<GpuSpec> gpu;
    std::uint64_t ram;
    std::optional<double> kv;
    bool expected;
  };
  // In the case where the GPU decides, 30 % of 24'576 is 7'372.8, above the 3'500 needed, whereas
  // 20 % of the 1'000 MB of RAM would be 200 and would give the opposite answer. A GPU of 0 MB has
  // a limit of 0, so even 0.5 exceeds it. A missing KV figure gives no pressure, even with 0 RAM.
  const Case cases[] = {
      {"4096 MB GPU, limit 1228.8", GpuSpec{4'096}, 16'000, 2'000.0, true},
      {"4096 MB GPU, under the limit", GpuSpec{4'096}, 16'000, 1'228.0, false},
      {"no GPU, limit 3200 from RAM", std::nullopt, 16'000, 3'500.0, true},
      {"no GPU, equal to the limit", std::nullopt, 16'000, 3'200.0, false},
      {"GPU decides, not RAM", GpuSpec{24'576}, 1'000, 3'500.0, false},
      {"GPU without memory", GpuSpec{0}, 16'000, 0.5, true},
      {"no KV figure", std::nullopt, 0, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HardwareSummary summary = hardware_summary(machine(8, SimdLevel::AVX2, c.gpu, c.ram));
    EXPECT_EQ(workload_profile(model({.kv_cache_size_mb = c.kv}), summary).kv_pressure, c.expected);
  }
}

// Both the returned order and the exact text and order of the elimination lines are checked. A
// runtime that fails two rules gets one line, with the missing GPU reported ahead of KV pressure.
TEST(PreselectRuntimes, EliminationLinesAndScoreOrder) {
  struct Case {
    const char* name;
    ModelFormat format;
    std::optional<GpuSpec> gpu;
    std::optional<double> kv;
    std::vector<R> expected;
    std::vector<std::string> lines;
  };
  // The first GGUF case is under heavy KV pressure without a GPU and still keeps both runtimes
  // silently, because the pressure rule belongs to ONNX. For vLLM, pressure alone is not enough to
  // eliminate: 2'000 MB on a 4'096 MB card exceeds the limit of 1'228.8 but the runtime stays,
  // while on a card with 0 MB it goes.
  const Case cases[] = {
      {"gguf without gpu", ModelFormat::GGUF, std::nullopt, 1e9, {R::LlamaCpp, R::Ollama}, {}},
      {"gguf with gpu", ModelFormat::GGUF, GpuSpec{24'576}, std::nullopt, {R::LlamaCpp, R::Ollama}, {}},
      {"onnx nvidia", ModelFormat::ONNX, GpuSpec{24'576}, std::nullopt, {R::TensorRT, R::OnnxRuntime, R::Vllm}, {}},
      {"onnx amd",
       ModelFormat::ONNX,
       GpuSpec{16'384, GpuVendor::Amd},
       std::nullopt,
       {R::OnnxRuntime, R::Vllm},
       {"[Stage 3/4] Eliminated TensorRT: TensorRT requires NVIDIA GPU"}},
      {"onnx no gpu",
       ModelFormat::ONNX,
       std::nullopt,
       std::nullopt,
       {R::OnnxRuntime},
       {"[Stage 3/4] Eliminated TensorRT: TensorRT requires NVIDIA GPU",
        "[Stage 3/4] Eliminated Vllm: vLLM requires a GPU"}},
      {"onnx no gpu under KV pressure: the GPU reason wins",
       ModelFormat::ONNX,
       std::nullopt,
       1e9,
       {R::OnnxRuntime},
       {"[Stage 3/4] Eliminated TensorRT: TensorRT requires NVIDIA GPU",
        "[Stage 3/4] Eliminated Vllm: vLLM requires a GPU"}},
      {"onnx gpu without memory under KV pressure",
       ModelFormat::ONNX,
       GpuSpec{0},
       100.0,
       {R::TensorRT, R::OnnxRuntime},
       {"[Stage 3/4] Eliminated Vllm: vLLM cannot handle KV pressure without VRAM"}},
      {"onnx KV pressure with memory keeps vLLM",
       ModelFormat::ONNX,
       GpuSpec{4'096, GpuVendor::Amd},
       2'000.0,
       {R::OnnxRuntime, R::Vllm},
       {"[Stage 3/4] Eliminated TensorRT: TensorRT requires NVIDIA GPU"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HardwareSummary summary = hardware_summary(machine(8, SimdLevel::AVX2, c.gpu));
    const WorkloadProfile profile = workload_profile(model({.format = c.format, .kv_cache_size_mb = c.kv}), summary);
    // A fresh sink for each case keeps lines of earlier cases out of the comparison.
    core::CapturingLineSink sink;
    EXPECT_EQ(preselect_runtimes(summary, profile, c.format, sink), c.expected);
    EXPECT_EQ(sink.lines(), c.lines);
  }
}

// The base case is 8 cores × 2 = 16, times 1.2 for Q4_K_M and AVX2 together, giving 19.2 at full
// thread efficiency. The other rows change one or two inputs from there, so a failing row points
// at the factor concerned.
TEST(EstimateConfig, ThroughputAndLatency) {
  struct Case {
    const char* name;
    std::uint32_t cores;
    SimdLevel simd;
    bool gpu;
    Q q;
    std::uint32_t threads;
    std::uint32_t layers;
    double tokens_per_sec;
  };
  // Efficiency is 0.2 with no threads, 0.6 with half the cores and 1 from all cores upwards, so 4
  // threads on 8 cores give 19.2 × 0.6 = 11.52. The GPU boost needs both a GPU and offloaded
  // layers: 11 layers give 19.2 × 7/3 = 44.8 and 33 give 19.2 × 5 = 96.
  const Case cases[] = {
      {"8 cores AVX2 Q4_K_M, 8 threads", 8, SimdLevel::AVX2, false, Q::Q4_K_M, 8, 0, 19.2},
      {"33 layers offloaded: boost 5", 8, SimdLevel::AVX2, true, Q::Q4_K_M, 8, 33, 96.0},
      {"11 layers: boost 7/3", 8, SimdLevel::AVX2, true, Q::Q4_K_M, 8, 11, 44.8},
      {"layers without a GPU: no boost", 8, SimdLevel::AVX2, false, Q::Q4_K_M, 8, 33, 19.2},
      {"GPU with 0 layers: no boost", 8, SimdLevel::AVX2, true, Q::Q4_K_M, 8, 0, 19.2},
      {"threads above cores count as cores", 8, SimdLevel::AVX2, false, Q::Q4_K_M, 16, 0, 19.2},
      {"half the cores: efficiency 0.6", 8, SimdLevel::AVX2, false, Q::Q4_K_M, 4, 0, 11.52},
      {"0 threads: efficiency 0.2", 8, SimdLevel::AVX2, false, Q::Q4_K_M, 0, 0, 3.84},
      {"F16", 8, SimdLevel::AVX2, false, Q::F16, 8, 0, 5.376},
      {"Q8_0", 8, SimdLevel::AVX2, false, Q::Q8_0, 8, 0, 10.56},
      {"Q4_0", 8, SimdLevel::AVX2, false, Q::Q4_0, 8, 0, 18.24},
      {"Int8", 8, SimdLevel::AVX2, false, Q::Int8, 8, 0, 10.56},
      {"Int4", 8, SimdLevel::AVX2, false, Q::Int4, 8, 0, 19.2},
      {"no SIMD", 8, SimdLevel::None, false, Q::Q4_K_M, 8, 0, 12.8},
      {"AVX", 8, SimdLevel::AVX, false, Q::Q4_K_M, 8, 0, 16.0},
      {"AVX512", 8, SimdLevel::AVX512, false, Q::Q4_K_M, 8, 0, 24.0},
  };
  const core::ModelInfo m = model({.param_count = 7'000'000'000});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hw = machine(c.cores, c.simd, c.gpu ? std::optional(GpuSpec{24'576}) : std::nullopt);
    // Runtime and batch size play no part.
    for (const R runtime : {R::LlamaCpp, R::Vllm}) {
      const core::BenchmarkResult r = estimate_config({runtime, c.q, c.threads, 128, c.layers}, m, hw);
      EXPECT_DOUBLE_EQ(r.tokens_per_sec, c.tokens_per_sec);
      EXPECT_DOUBLE_EQ(r.latency_ms, 1000.0 / c.tokens_per_sec);
    }
  }
  // 1000 / 19.2 is 52.083, hence the tolerance of 0.005 around the two-decimal figure. The batch
  // size is 512 here against 128 in the table, with the same throughput expected.
  const auto example = estimate_config({R::LlamaCpp, Q::Q4_K_M, 8, 512, 0}, m, machine(8, SimdLevel::AVX2, {}));
  EXPECT_NEAR(example.latency_ms, 52.08, 0.005);
}

// Both thread counts matter: a plain threads / cores would be 0 / 0 or 4 / 0 here, and a resulting
// NaN would fail the comparison with 0.0. Latency is then 1000 / 0, which is infinity in IEEE
// arithmetic.
TEST(EstimateConfig, ZeroCoresGiveZeroThroughputAndInfiniteLatency) {
  for (const std::uint32_t threads : {0u, 4u}) {
    const auto r = estimate_config({R::LlamaCpp, Q::Q4_K_M, threads, 512, 0}, model({}),
                                     machine(0, SimdLevel::AVX2, std::nullopt));
    EXPECT_EQ(r.tokens_per_sec, 0.0) << threads;
    EXPECT_TRUE(std::isinf(r.latency_ms)) << threads;
  }
}

// Weights scale from the FP16 size: Q8_0 takes half and Q4_0 a quarter. So 4'000 at Q4_0 is 1'000,
// and a KV cache of 512.7 brings the total to 1'512 after truncation.
TEST(EstimateConfig, PeakMemoryIsWeightsPlusKvCache) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    ModelSpec spec;
    Q q;
    std::uint64_t peak;
  };
  // Converting a NaN, negative or too large double to an unsigned integer is undefined in C++, so
  // these inputs need defined results: 0 for the first two and the maximum for the last. In the
  // final case 1.8e19 and 1e18 each fit in 64 bits, but their sum of 1.9e19 is above the maximum
  // of about 1.84e19.
  const Case cases[] = {
      {"footprint 4000 at Q4_0 plus KV 512.7", {.kv_cache_size_mb = 512.7, .memory_footprint_mb = 4'000.0}, Q::Q4_0, 1'512},
      {"footprint wins over parameters",
       {.param_count = 7'000'000'000, .memory_footprint_mb = 4'000.0},
       Q::Q8_0,
       2'000},
      {"parameters when no footprint", {.param_count = 7'000'000'000}, Q::Q8_0, 7'000},
      {"weights truncated", {.param_count = 1'999'999}, Q::F16, 3},
      {"nothing known but the KV cache", {.kv_cache_size_mb = 99.9}, Q::F16, 99},
      {"negative KV counts 0", {.kv_cache_size_mb = -5.0, .memory_footprint_mb = 100.0}, Q::F16, 100},
      {"footprint not a number counts 0", {.kv_cache_size_mb = 7.0, .memory_footprint_mb = nan}, Q::F16, 7},
      {"KV beyond range saturates", {.kv_cache_size_mb = 1e30}, Q::F16, kMax},
      {"sum saturates",
       {.kv_cache_size_mb = 1e18, .memory_footprint_mb = 1.8e19},
       Q::F16,
       kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = estimate_config({R::LlamaCpp, c.q, 8, 512, 0}, model(c.spec), machine(8, SimdLevel::AVX2, {}));
    EXPECT_EQ(r.peak_memory_mb, c.peak);
  }
}

// Builds the typed error that `llamacpp_missing` searches for; a plain message saying the same
// would not be recognised.
core::Error not_installed(const char* binary) {
  return core::Error(core::RuntimeError(core::NotInstalled{binary, "install it"}));
}

// Substitution is all or nothing across the LlamaCpp outcomes: one success or one other kind of
// failure leaves the list as it was. Outcomes of other runtimes neither trigger nor prevent it.
TEST(ApplyLlamacppEstimates, ReplacesLlamaCppErrorsOnlyWhenEveryOneIsNotInstalled) {
  const core::ModelInfo m = model({.memory_footprint_mb = 4'000.0});
  const core::HardwareProfile hw = machine(8, SimdLevel::AVX2, std::nullopt);
  const core::RuntimeConfig llama_a{R::LlamaCpp, Q::Q4_K_M, 8, 512, 0};
  const core::RuntimeConfig llama_b{R::LlamaCpp, Q::Q8_0, 4, 512, 0};
  const core::RuntimeConfig ollama{R::Ollama, Q::Q4_K_M, 8, 512, 0};
  const core::BenchmarkResult measured{42.0, 23.8, 1'234};
  const std::unexpected<core::Error> missing_llama = std::unexpected(not_installed("llama-cli"));
  const std::unexpected<core::Error> missing_ollama = std::unexpected(not_installed("ollama"));
  // The not-installed error may sit below context added by callers, and name any program.
  const std::unexpected<core::Error> wrapped = std::unexpected(not_installed("python3").context("benchmark failed"));
  const std::unexpected<core::Error> crashed = std::unexpected(core::Error("inference failed: boom"));
  const std::string line =
      "[quenrith] llama-cli not found \u2014 using hardware-aware estimates for GGUF configs";

  struct Case {
    const char* name;
    std::vector<BenchmarkOutcome> results;
    bool replaced;
  };
  const Case cases[] = {
      {"all missing", {{llama_a, missing_llama}, {ollama, missing_ollama}, {llama_b, wrapped}}, true},
      {"one LlamaCpp success", {{llama_a, missing_llama}, {llama_b, measured}}, false},
      {"one other failure", {{llama_a, missing_llama}, {llama_b, crashed}}, false},
      {"no LlamaCpp outcome", {{ollama, missing_ollama}}, false},
      {"empty list", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::CapturingLineSink sink;
    // The case is const, so its list is copied into the call and the originals remain available
    // for comparison below.
    const std::vector<BenchmarkOutcome> out = apply_llamacpp_estimates(c.results, m, hw, kLlamaCppStandIn, core::kCurrentEdition, sink);
    // This has to be fatal, because the loop indexes both lists with the same `i`.
    ASSERT_EQ(out.size(), c.results.size());
    EXPECT_EQ(sink.lines(), c.replaced ? std::vector<std::string>{line} : std::vector<std::string>{});
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(testing::text(out[i].config), testing::text(c.results[i].config));
      const bool substituted = c.replaced && out[i].config.runtime == R::LlamaCpp;
      if (substituted) {
        ASSERT_TRUE(out[i].result.has_value());
        const auto expected = estimate_config(out[i].config, m, hw);
        EXPECT_EQ(out[i].result->tokens_per_sec, expected.tokens_per_sec);
        EXPECT_EQ(out[i].result->peak_memory_mb, expected.peak_memory_mb);
      } else {
        // Also fatal: the branch below reads the value or the error of both sides after testing
        // just one of them.
        ASSERT_EQ(out[i].result.has_value(), c.results[i].result.has_value());
        if (out[i].result) {
          EXPECT_EQ(out[i].result->tokens_per_sec, c.results[i].result->tokens_per_sec);
        } else {
          // Comparing the whole chain would reveal lost or added context, which the outermost
          // message alone could miss.
          EXPECT_EQ(out[i].result.error().chain_text(), c.results[i].result.error().chain_text());
        }
      }
    }
  }
  // The estimate for the first substituted configuration, by hand: 19.2 tok/s, 1000 MB.
  core::CapturingLineSink sink;
  // Repeats the first case against fixed numbers, since the loop compares with `estimate_config`
  // itself and would accept a wrong estimate. The memory is a quarter of the 4'000 footprint, with
  // no KV figure to add.
  const auto out = apply_llamacpp_estimates(cases[0].results, m, hw, kLlamaCppStandIn, core::kCurrentEdition, sink);
  EXPECT_DOUBLE_EQ(out[0].result->tokens_per_sec, 19.2);
  EXPECT_EQ(out[0].result->peak_memory_mb, 1'000u);
  EXPECT_FALSE(out[1].result.has_value());  // the Ollama outcome stays an error
}

}  // namespace
}  // namespace quenrith::optimizer
