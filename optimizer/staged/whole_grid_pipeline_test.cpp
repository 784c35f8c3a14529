/*
 * Drives the pipeline with fake benchmark jobs, so that no external program is run. Each test
 * builds a machine and a model, hands over a job that fails or succeeds in a fixed way, then
 * checks the result, the captured lines or the number of job calls. Together they cover the
 * estimate fallback, plain failures, rejected successes and an empty grid.
 */
#include "optimizer/staged/whole_grid_pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/runtime_error.hpp"
#include "optimizer/test_support.hpp"

namespace quenrith::optimizer {
namespace {

using namespace testing;

// The job keeps the raw `calls` pointer, so the counter must outlive every run of it. It is atomic
// because the runner may be set to run candidates in parallel.
BenchmarkJob failing_with(core::RuntimeError error, std::atomic<int>* calls = nullptr) {
  return [error, calls](const core::RuntimeConfig&, const core::ModelInfo&) -> core::Result<core::BenchmarkResult> {
    if (calls) ++*calls;
    return core::fail(error);
  };
}

TEST(WholeGridPipeline, MissingLlamaCliFallsBackToEstimates) {
  std::atomic<int> calls = 0;
  core::CapturingLineSink sink;
  // Eight cores give the thread counts 4, 8 and 16. F16 weights of 14,000 MB still pass against
  // the default 16,000 MB of RAM, so all four quantisations stay in the grid.
  const auto hw = machine(8, SimdLevel::AVX2, std::nullopt);
  auto result = run_whole_grid(model({.param_count = 7'000'000'000}), hw, std::nullopt, core::kEarlierEdition, sink,
                                         failing_with(core::RuntimeError(core::NotInstalled{"llama-cli", "install llama.cpp"}), &calls));
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_EQ(calls.load(), 4 * 3);  // four pairs, threads 4, 8, 16, no GPU
  // Twelve failures give one notice, and no benchmark error lines, since the estimates have
  // replaced them before selection.
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{
                              "[brimlow] llama-cli not found \u2014 using hardware-aware estimates for GGUF configs"}));
  EXPECT_EQ(result->config.runtime, core::RuntimeKind::LlamaCpp);
  EXPECT_EQ(result->config.batch_size, 512u);
  // The fake job never yields figures, so a positive throughput can only come from the estimate.
  EXPECT_GT(result->metrics.tokens_per_sec, 0.0);
}

TEST(WholeGridPipeline, EveryFailureIsPrintedAndReportedInOneLayer) {
  core::CapturingLineSink sink;
  const auto hw = machine(2, SimdLevel::AVX2, std::nullopt);
  auto result = run_whole_grid(model({.format = core::ModelFormat::ONNX}), hw, std::nullopt, core::kEarlierEdition, sink,
                                         failing_with(core::RuntimeError(core::NotInstalled{"python3", "install Python 3"})));
  ASSERT_FALSE(result);
  // Six identical failures appear as one reason in the error, while the sink below still gets a
  // line for each.
  EXPECT_EQ(result.error().chain_text(),
            "no compatible runtimes found \u2014 install the required binaries and retry.\n"
            "Failure reasons: required binary 'python3' was not found in PATH \u2014 install Python 3");
  // Two ONNX Runtime pairs × threads 1, 2, 4: each failure is a line of its own, nothing skipped.
  ASSERT_EQ(sink.lines().size(), 6u);
  for (const std::string& line : sink.lines()) {
    EXPECT_EQ(line,
              "[brimlow-optimizer] benchmark error: required binary 'python3' was not found in PATH \u2014 install Python 3");
  }
}

TEST(WholeGridPipeline, NothingWithinTheCeilingOrBudget) {
  // Every candidate reports 10 tokens per second, 100 ms and 1 MB, so memory is no obstacle and
  // only the 50 ms ceiling of the first run can reject it.
  const auto succeed = [](const core::RuntimeConfig&, const core::ModelInfo&) -> core::Result<core::BenchmarkResult> {
    return core::BenchmarkResult{10.0, 100.0, 1};
  };
  core::CapturingLineSink sink;
  const auto hw = machine(2, SimdLevel::AVX2, std::nullopt);
  auto too_slow = run_whole_grid(model({}), hw, 50.0, core::kEarlierEdition, sink, succeed);
  ASSERT_FALSE(too_slow);
  EXPECT_EQ(too_slow.error().chain_text(),
            "no valid configuration found: no configuration meets the latency constraint of 50.0 ms. "
            "Try relaxing --latency or freeing RAM.");

  // The same speed with a peak of 1,000,000,000 MB, far above the 16,000 MB available; without a
  // ceiling, memory is the only ground for rejection.
  const auto huge = [](const core::RuntimeConfig&, const core::ModelInfo&) -> core::Result<core::BenchmarkResult> {
    return core::BenchmarkResult{10.0, 100.0, 1'000'000'000};
  };
  auto too_big = run_whole_grid(model({}), hw, std::nullopt, core::kEarlierEdition, sink, huge);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().chain_text(),
            "no valid configuration found: all benchmark results exceeded the available memory budget. "
            "Try freeing RAM or using a smaller model.");
  // One sink serves both runs. Rejected successes are not benchmark errors, so neither run prints
  // a line.
  EXPECT_TRUE(sink.lines().empty());
}

// Even at half a byte per weight, 70 billion parameters need 35,000 MB against a budget of 7,200
// MB, so the filter removes every pair.
TEST(WholeGridPipeline, EmptyGridIsAnError) {
  std::atomic<int> calls = 0;
  core::CapturingLineSink sink;
  // 70 billion parameters leave no quantisation within 90 % of a 8,000 MB GPU.
  auto result = run_whole_grid(model({.param_count = 70'000'000'000}),
                                         machine(8, SimdLevel::AVX2, GpuSpec{8'000}), std::nullopt, core::kEarlierEdition, sink,
                                         failing_with(core::RuntimeError(core::InferenceFailed{"never"}), &calls));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain_text(),
            "no candidate configurations generated for this hardware / model combination");
  // A count of zero shows that the pipeline returned before it started any benchmark.
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace quenrith::optimizer
