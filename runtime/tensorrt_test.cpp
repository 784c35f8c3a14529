#include "runtime/tensorrt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runtime_error.hpp"
#include "runtime/test_support.hpp"
#include "tests/kit/stand_in_tools.hpp"

namespace quenrith::runtime {
namespace {

namespace fs = std::filesystem;
using core::QuantizationStrategy;
using namespace testing;
using Capability = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// TensorRT 10 performance summary, standard output.
const std::string kTrt10Summary =
    "[10/03/2024-10:47:59] [I] === Performance summary ===\n"
    "[10/03/2024-10:47:59] [I] Throughput: 130.298 qps\n"
    "[10/03/2024-10:47:59] [I] Latency: min = 5.38672 ms, max = 13.3664 ms, mean = 7.60628 ms, median = 7.16092 ms, "
    "percentile(90%) = 10.2996 ms, percentile(95%) = 10.8698 ms, percentile(99%) = 12.9675 ms\n"
    "[10/03/2024-10:47:59] [I] GPU Compute Time: min = 5.34595 ms, max = 13.3388 ms, mean = 7.58404 ms, median = "
    "7.14139 ms, percentile(90%) = 10.2881 ms\n"
    "[10/03/2024-10:47:59] [I] Total Host Walltime: 3.00082 s\n"
    "[10/03/2024-10:47:59] [I] Total GPU Compute Time: 2.96536 s\n";

// TensorRT 8 summary lines, with the memory lines trtexec prints.
const std::string kTrt8Summary =
    "[07/28/2022-16:00:50] [I] Device Global Memory: 7974 MiB\n"
    "[07/28/2022-16:00:52] [I] [TRT] [MemUsageStats] Peak memory usage of TRT CPU/GPU memory allocators: CPU 116 "
    "MiB, GPU 4 MiB\n"
    "[07/28/2022-16:00:55] [I] Throughput: 712.583 qps\n"
    "[07/28/2022-16:00:55] [I] Latency: min = 1.3476 ms, max = 1.5657 ms, mean = 1.38629 ms, median = 1.38037 ms, "
    "percentile(99%) = 1.55853 ms\n";

// Each text goes through all three parsers, so a case also shows that a parser leaves alone the
// lines meant for the others. A figure that is missing or unreadable must come back absent, not as
// zero.
TEST(TensorRtParsers, ReadTheSummaryLines) {
  struct Case {
    std::string name;
    std::string output;
    std::optional<double> throughput;
    std::optional<double> latency;
    std::optional<std::uint64_t> memory;
  };
  // The two full summaries hold near misses: GPU Compute Time has a mean of 7.58404, yet the
  // latency must be 7.60628, and "Device Global Memory: 7974 MiB" must not count as a memory
  // figure. The first matching line settles the result, so "Throughput: n/a" followed by
  // "Throughput: 5 qps" gives nothing rather than 5.
  const Case cases[] = {
      {"TensorRT 10", kTrt10Summary, 130.298, 7.60628, std::nullopt},
      {"TensorRT 8", kTrt8Summary, 712.583, 1.38629, std::nullopt},
      {"mean followed by ms,", "[I] Latency: mean = 3.2 ms, median = 3\n", std::nullopt, 3.2, std::nullopt},
      {"trailing commas", "Latency: mean = 3.5,, x\n", std::nullopt, 3.5, std::nullopt},
      {"mean without =", "[I] Latency: min 1 ms, mean 2 ms\n", std::nullopt, std::nullopt, std::nullopt},
      {"first line decides", "Throughput: n/a\nThroughput: 5 qps\nGPU Memory: x\nGPU Memory: 5\n", std::nullopt,
       std::nullopt, std::nullopt},
      {"gpu memory", "[I] GPU Memory: 2048 MiB\n", std::nullopt, std::nullopt, 2048u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_throughput(c.output), c.throughput);
    EXPECT_EQ(parse_latency(c.output), c.latency);
    EXPECT_EQ(parse_memory(c.output), c.memory);
  }
}

TEST(TensorRtParsers, ComputeCapabilityOfTheFirstGpu) {
  struct Case {
    std::string output;
    Capability expected;
  };
  // Only the first line counts: "8.6" then "6.1" gives 8 and 6, while an empty first line gives
  // nothing even though a good one follows. There must be exactly two parts, so "86" and "8.6.1"
  // both fail. A plus sign is accepted and a minus sign is not. 99999999999 is above 4294967295,
  // the largest 32-bit unsigned value, and must be refused rather than wrapped.
  const Case cases[] = {
      {"8.9\n", Capability({8, 9})},      {"6.1", Capability({6, 1})},       {" 7.5 \r\n", Capability({7, 5})},
      {"8.6\n6.1\n", Capability({8, 6})}, {"+7.+0\n", Capability({7, 0})},   {"8.6.1\n", std::nullopt},
      {"86\n", std::nullopt},             {"7.x\n", std::nullopt},           {"-7.0\n", std::nullopt},
      {"\n8.6\n", std::nullopt},          {"", std::nullopt},                {"99999999999.0\n", std::nullopt},
      // Read as the GPU probe reads nvidia-smi's compute_cap: each part is trimmed.
      {"8 . 6\n", Capability({8, 6})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_compute_capability(c.output), c.expected);
  }
}

TEST(TensorRtArguments, FlagsAndCommandLine) {
  const std::pair<QuantizationStrategy, std::string_view> flags[] = {
      {QuantizationStrategy::F16, "--fp16"},    {QuantizationStrategy::Q8_0, "--fp16"},
      {QuantizationStrategy::Q4_K_M, "--fp16"}, {QuantizationStrategy::Q4_0, "--fp16"},
      {QuantizationStrategy::Int8, "--int8"},   {QuantizationStrategy::Int4, "--int8"},
  };
  // Strategies with no flag of their own share the nearest listed one: the Q formats run as --fp16
  // and Int4 as --int8.
  for (const auto& [quantization, flag] : flags) EXPECT_EQ(quant_to_flag(quantization), flag);

  // Batch size and thread count get distinct values that appear nowhere in the expected arguments,
  // so the test fails if either starts to reach the command line.
  core::RuntimeConfig config;
  config.quantization = QuantizationStrategy::Int8;
  config.batch_size = 16;
  config.threads = 3;
  core::ModelInfo model;
  model.path = "/models/a b.onnx";
  // The space in the path stays inside one argument, without quotes, because the arguments are a
  // list and not a shell line.
  EXPECT_EQ(trtexec_args(config, model),
            (std::vector<std::string>{"--onnx=/models/a b.onnx", "--int8", "--memPoolSize=workspace:4096",
                                      "--iterations=10", "--warmUp=2000", "--duration=0"}));
}

class TensorRt : public ::testing::Test {
 protected:
  // The model file is really written, so its path names an existing file when the run tests load
  // the model.
  TensorRt() {
    model_.path = tools_.temp().write("m.onnx", "onnx");
    model_.format = core::ModelFormat::ONNX;
    config_.quantization = QuantizationStrategy::F16;
    config_.batch_size = 1;
  }
  StandInTools tools_;
  core::ModelInfo model_;
  core::RuntimeConfig config_;
};

TEST_F(TensorRt, InitializeRefusesOldGpusOnly) {
  struct Case {
    std::optional<Reply> nvidia_smi;  // absent: not installed
    std::string message;              // empty: initialize succeeds
  };
  // Only a successful probe with a readable value below 7.0 may refuse the GPU. "5.0" with exit
  // code 9 is ignored, as are "8.6.1", a bare header and a missing nvidia-smi. With two GPUs the
  // first decides, so 8.6 followed by 6.1 is accepted.
  const Case cases[] = {
      {Reply{"6.1\n", "", 0},
       "unsupported configuration: TensorRT requires compute capability \u2265 7.0, found 6.x"},
      {Reply{"7.0\n", "", 0}, ""},
      {Reply{"8.9\n", "", 0}, ""},
      {Reply{"8.6\n6.1\n", "", 0}, ""},
      {Reply{"5.0\n", "NVIDIA-SMI has failed", 9}, ""},
      {Reply{"8.6.1\n", "", 0}, ""},
      {Reply{"compute_cap\n", "", 0}, ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nvidia_smi ? c.nvidia_smi->out : "(no nvidia-smi)");
    // Fresh tools for each case keep an nvidia-smi from an earlier row out of the row that has
    // none, and make call 1 below the call of this case.
    StandInTools tools;
    // trtexec is present in every row, so the GPU probe alone decides the outcome.
    tools.add("trtexec", {{}});
    if (c.nvidia_smi) tools.add("nvidia-smi", {*c.nvidia_smi});
    TensorRtAdapter adapter;
    const auto initialized = adapter.initialize(config_);
    EXPECT_EQ(initialized ? "" : initialized.error().message(), c.message);
    // The program is recorded only after the checks pass, so a refused GPU must leave the adapter
    // without a binary.
    EXPECT_EQ(adapter.binary().has_value(), c.message.empty());
    if (c.nvidia_smi) {
      EXPECT_EQ(tools.args("nvidia-smi", 1),
                (std::vector<std::string>{"--query-gpu=compute_cap", "--format=csv,noheader"}));
    }
  }
}

TEST_F(TensorRt, RunReadsTheSummary) {
  const AdapterRun run{.make = [] { return std::make_unique<TensorRtAdapter>(); },
                       .tool = "trtexec",
                       .config = config_,
                       .model = model_,
                       .prompt = "unused"};
  // A missing memory line is no failure and gives a peak of 0, whereas a missing throughput or
  // latency fails the run. Throughput is looked for first, so a summary that arrives only on
  // standard error is reported as missing throughput. With a non-zero exit the message quotes
  // standard error instead.
  const RunCase cases[] = {
      {"TensorRT 10", {kTrt10Summary, "[W] some warning\n", 0}, succeeded({130.298, 7.60628, 0})},
      {"TensorRT 8", {kTrt8Summary, "", 0}, succeeded({712.583, 1.38629, 0})},
      {"GPU Memory line", {"Throughput: 10 qps\nLatency: mean = 2 ms\nGPU Memory: 300\n", "", 0},
       succeeded({10, 2, 300})},
      {"no throughput", {"[I] Latency: min = 1 ms, mean = 2 ms\n", "", 0},
       "[InferenceFailed] inference failed: could not parse throughput from trtexec output"},
      {"latency without mean =", {"Throughput: 10 qps\nLatency: mean 2 ms\n", "", 0},
       "[InferenceFailed] inference failed: could not parse latency from trtexec output"},
      {"summary on stderr only", {"", kTrt10Summary, 0},
       "[InferenceFailed] inference failed: could not parse throughput from trtexec output"},
      {"unknown option", {"=== Model Options ===\n", "[E] Unknown option: --workspace 4096\n", 1},
       "[InferenceFailed] inference failed: trtexec exited non-zero: [E] Unknown option: --workspace 4096"},
  };
  // The run is the first call of trtexec, since initialize asks it nothing and the table has no
  // earlier replies. The check holds for the failing rows too, because the arguments don't depend
  // on the reply.
  expect_run_outcomes(run, cases, [&](const StandInTools& tools) {
    EXPECT_EQ(tools.args("trtexec", 1), trtexec_args(config_, model_));
  });
}

}  // namespace
}  // namespace quenrith::runtime
