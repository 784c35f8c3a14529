/*
 * Tests dispatch at three depths, together with the registry it reads. ScriptedAdapter stands in
 * for an adapter in the Dispatch tests and logs its calls, which fixes the order of the steps and
 * the point where a failure stops them. DispatchEndToEnd runs the same function through the real
 * adapters, with fake command-line tools replying in sequence, so parsing and process handling
 * take part. The BenchmarkBound tests use tools that never finish in time and expect the limit to
 * end them. Tools and environment variables are set up by objects local to a test or its fixture,
 * before the adapters run.
 */
#include "runtime/dispatch.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime_error.hpp"
#include "runtime/llamacpp.hpp"
#include "runtime/ollama.hpp"
#include "runtime/onnx.hpp"
#include "runtime/script_location.hpp"
#include "runtime/tensorrt.hpp"
#include "runtime/vllm.hpp"
#include "tests/kit/stand_in_tools.hpp"

namespace quenrith::runtime {
namespace {

namespace fs = std::filesystem;
using core::RuntimeKind;
using namespace testing;
using namespace std::chrono_literals;

constexpr std::string_view kPrompt = "Summarize the following text in one sentence:";

// An adapter that records the calls it receives and answers from a script.
class ScriptedAdapter final : public core::RuntimeAdapter {
 public:
  // An error left unset means that step succeeds.
  struct Script {
    std::optional<core::Error> initialize_error = std::nullopt;
    std::optional<core::Error> load_error = std::nullopt;
    std::vector<core::Result<core::BenchmarkResult>> runs = {};  // one per run_inference, in order
  };
  // The log belongs to the caller and must outlive the adapter, because only a reference is kept.
  ScriptedAdapter(Script script, std::vector<std::string>& calls) : script_(std::move(script)), calls_(calls) {}

  core::Result<void> initialize(const core::RuntimeConfig&) override {
    calls_.push_back("initialize");
    if (script_.initialize_error) return core::fail(*script_.initialize_error);
    return {};
  }
  core::Result<void> load_model(const core::ModelInfo&) override {
    calls_.push_back("load_model");
    if (script_.load_error) return core::fail(*script_.load_error);
    return {};
  }
  core::Result<core::BenchmarkResult> run_inference(std::string_view prompt) const override {
    calls_.push_back("run_inference " + std::string(prompt));
    // at throws std::out_of_range when more runs are made than were scripted, so an unexpected run
    // cannot pass unnoticed.
    return script_.runs.at(runs_++);
  }
  core::Result<void> teardown() override {
    calls_.push_back("teardown");
    return {};
  }

 private:
  Script script_;
  std::vector<std::string>& calls_;
  // run_inference is const, so the position in the script has to be mutable.
  mutable std::size_t runs_ = 0;
};

template <class Variant>
core::Error runtime_error(Variant variant) {
  return core::Error(core::RuntimeError(std::move(variant)));
}

TEST(AdapterRegistry, HoldsFreshAdaptersForTheEditionsRuntimes) {
  StandInTools tools;
  // The tools are present so that a registry that did start one would be caught by the run counts
  // at the end.
  for (const char* tool : {"llama-completion", "llama-cli", "python3", "trtexec", "nvidia-smi", "ollama"}) {
    tools.add(tool, {{}});
  }
  AdapterRegistry current(core::kCurrentEdition);
  const auto* llama = dynamic_cast<LlamaCppAdapter*>(current.find(RuntimeKind::LlamaCpp));
  const auto* onnx = dynamic_cast<OnnxAdapter*>(current.find(RuntimeKind::OnnxRuntime));
  const auto* tensorrt = dynamic_cast<TensorRtAdapter*>(current.find(RuntimeKind::TensorRT));
  const auto* ollama = dynamic_cast<OllamaAdapter*>(current.find(RuntimeKind::Ollama));
  const auto* vllm = dynamic_cast<VllmAdapter*>(current.find(RuntimeKind::Vllm));
  // Stopping here on a null keeps the accessor checks below from dereferencing it.
  ASSERT_TRUE(llama && onnx && tensorrt && ollama && vllm);
  EXPECT_FALSE(llama->binary() || llama->version() || llama->config() || llama->model());
  EXPECT_FALSE(onnx->runner_path() || onnx->config() || onnx->model());
  EXPECT_FALSE(tensorrt->binary() || tensorrt->config() || tensorrt->model());
  EXPECT_FALSE(ollama->binary() || ollama->model_tag() || ollama->config() || ollama->model());
  EXPECT_FALSE(vllm->binary() || vllm->config() || vllm->model());

  AdapterRegistry earlier(core::kEarlierEdition);
  EXPECT_NE(dynamic_cast<LlamaCppAdapter*>(earlier.find(RuntimeKind::LlamaCpp)), nullptr);
  EXPECT_NE(dynamic_cast<OnnxAdapter*>(earlier.find(RuntimeKind::OnnxRuntime)), nullptr);
  EXPECT_NE(dynamic_cast<TensorRtAdapter*>(earlier.find(RuntimeKind::TensorRT)), nullptr);
  EXPECT_EQ(earlier.find(RuntimeKind::Ollama), nullptr);
  EXPECT_EQ(earlier.find(RuntimeKind::Vllm), nullptr);

  for (const char* tool : {"llama-completion", "llama-cli", "python3", "trtexec", "nvidia-smi", "ollama"}) {
    EXPECT_EQ(tools.runs(tool), 0) << tool << ": making a registry starts nothing";
  }
}

// Runs dispatch on a registry holding one scripted adapter, filed under TensorRT, and keeps the
// call log beyond that adapter's life.
class Dispatch : public ::testing::Test {
 protected:
  core::Result<core::BenchmarkResult> run(ScriptedAdapter::Script script) {
    AdapterRegistry registry = AdapterRegistry::empty();
    registry.insert(RuntimeKind::TensorRT, std::make_unique<ScriptedAdapter>(std::move(script), calls_));
    core::RuntimeConfig config;
    config.runtime = RuntimeKind::TensorRT;
    return dispatch(registry, config, core::ModelInfo{}, "p");
  }
  std::vector<std::string> calls_;
};

TEST_F(Dispatch, ReturnsTheMeasuredRunAfterAWarmUp) {
  // The two runs differ in all three figures, so 40, 25 and 700 can only come from the second one.
  const auto result = run({.runs = {core::BenchmarkResult{1, 2, 3}, core::BenchmarkResult{40, 25, 700}}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->tokens_per_sec, 40);
  EXPECT_EQ(result->latency_ms, 25);
  EXPECT_EQ(result->peak_memory_mb, 700u);
  EXPECT_EQ(calls_, (std::vector<std::string>{"initialize", "load_model", "run_inference p", "run_inference p",
                                              "teardown"}));
}

TEST_F(Dispatch, StopsAtTheFirstFailureAndAddsNothing) {
  const core::Error not_installed = runtime_error(core::NotInstalled{"trtexec", "install it"});
  const core::Error load_failed = runtime_error(core::ModelLoadFailed{"/m", "file not found"});
  const core::Error warm_up_failed = runtime_error(core::InferenceFailed{"warm-up broke"});
  const core::Error measured_failed = runtime_error(core::InferenceFailed{"measured broke"});
  struct Case {
    ScriptedAdapter::Script script;
    core::Error expected;
    std::vector<std::string> calls;
  };
  // Each row fails one step later than the row before, and the calls stop with the failing step;
  // teardown shows up in none of them. The last row needs a successful warm-up first, so that the
  // second run is the one that fails.
  const Case cases[] = {
      {{.initialize_error = not_installed}, not_installed, {"initialize"}},
      {{.load_error = load_failed}, load_failed, {"initialize", "load_model"}},
      {{.runs = {std::unexpected(warm_up_failed)}}, warm_up_failed, {"initialize", "load_model", "run_inference p"}},
      {{.runs = {core::BenchmarkResult{}, std::unexpected(measured_failed)}},
       measured_failed,
       {"initialize", "load_model", "run_inference p", "run_inference p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.message());
    calls_.clear();
    const auto result = run(c.script);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain_messages(), c.expected.chain_messages());
    EXPECT_EQ(result.error().runtime_error(), c.expected.runtime_error()) << "the very error, not a copy";
    EXPECT_EQ(calls_, c.calls);
  }
}

TEST_F(Dispatch, UnregisteredRuntimeIsAPlainError) {
  AdapterRegistry registry = AdapterRegistry::empty();
  core::RuntimeConfig config;
  config.runtime = RuntimeKind::TensorRT;
  const auto result = dispatch(registry, config, core::ModelInfo{}, "p");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "no adapter registered for TensorRT");
  EXPECT_EQ(core::find_runtime_error(result.error()), nullptr);

  AdapterRegistry earlier(core::kEarlierEdition);
  config.runtime = RuntimeKind::Vllm;
  EXPECT_EQ(dispatch(earlier, config, core::ModelInfo{}, "p").error().message(), "no adapter registered for Vllm");
}

// One configuration through each real adapter, with stand-ins printing what the real tools print.
// The warm-up and the measured run print different figures; the measured ones must come back.
struct EndToEndCase {
  std::string name;
  RuntimeKind runtime;
  core::ModelFormat format;
  std::string tool;
  std::vector<Reply> replies;  // every invocation of the tool, initialize's included
  core::BenchmarkResult expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const EndToEndCase& c, std::ostream* out) { *out << c.name; }

std::string llama_line(const std::string& ms, const std::string& rate) {
  return "0.00.127.307 I common_perf_print:        eval time =      17.04 ms /    49 runs   (    " + ms +
         " ms per token,  " + rate + " tokens per second)\n";
}
std::string onnx_reply(const std::string& rate) {
  return "{\"tokens_per_sec\":" + rate + ",\"latency_ms\":4.5,\"peak_memory_mb\":64}\n";
}
// The latency line is fixed; its mean, 7.60628, is the figure the TensorRT case expects, not the
// minimum, maximum or median.
std::string trt_summary(const std::string& qps) {
  return "[10/03/2024-10:47:59] [I] Throughput: " + qps +
         " qps\n[10/03/2024-10:47:59] [I] Latency: min = 5.38672 ms, max = 13.3664 ms, mean = 7.60628 ms, median = "
         "7.16092 ms\n";
}
// The prompt eval rate comes first and stays at 53.77, so a parser that took the first rate it met
// would miss the expected 24.61.
std::string ollama_block(const std::string& rate) {
  return "prompt eval rate:     53.77 tokens/s\neval count:           120 token(s)\neval duration:        4.876787s\n"
         "eval rate:            " + rate + " tokens/s\n";
}

// In every row the last two replies are the warm-up and the measured run; a reply before them
// serves initialize, such as the version text of llama-completion. Units are converted on the way:
// Ollama's 4.876787s is expected as 4876.787 ms, and vLLM's elapsed_s of 4 as 4000 ms. The last
// vLLM reply also puts a log line ahead of the JSON, which the adapter has to get past.
std::vector<EndToEndCase> end_to_end_cases() {
  return {
      {"LlamaCpp", RuntimeKind::LlamaCpp, core::ModelFormat::GGUF, "llama-completion",
       {{"", "version: 1\n", 0}, {"", llama_line("9.99", "1.00"), 0}, {"", llama_line("0.35", "2876.43"), 0}},
       {2876.43, 0.35, 2000}},
      {"OnnxRuntime", RuntimeKind::OnnxRuntime, core::ModelFormat::ONNX, "python3",
       {{}, {onnx_reply("1.0"), "", 0}, {onnx_reply("120.5"), "", 0}},
       {120.5, 4.5, 64}},
      {"TensorRT", RuntimeKind::TensorRT, core::ModelFormat::ONNX, "trtexec",
       {{trt_summary("1.5"), "", 0}, {trt_summary("130.298"), "", 0}},
       {130.298, 7.60628, 0}},
      {"Ollama", RuntimeKind::Ollama, core::ModelFormat::GGUF, "ollama",
       {{"", ollama_block("1.00"), 0}, {"", ollama_block("24.61"), 0}},
       {24.61, 4876.787, 2000}},
      {"Vllm", RuntimeKind::Vllm, core::ModelFormat::ONNX, "python3",
       {{}, {R"({"tokens": 50, "elapsed_s": 10, "tps": 5.0})", "", 0},
        {"INFO 01-02 10:00:00 llm_engine.py:100] engine ready\n" R"({"tokens": 50, "elapsed_s": 4, "tps": 12.5})",
         "", 0}},
       {12.5, 4000, 2000}},
  };
}

class DispatchEndToEnd : public ::testing::TestWithParam<EndToEndCase> {
 protected:
  // dev_root_ is built from tools_, so tools_ must be declared first. The variable is set to the
  // scratch directory, under which onnx_runner.py is written below.
  DispatchEndToEnd() : dev_root_(std::string(kDevRootVariable), tools_.dir().string()) {
    tools_.temp().write("python/quenrith/onnx_runner.py", "# stand-in runner\n");
    model_.path = tools_.temp().write("model.bin", "GGUF....");
    model_.format = GetParam().format;
    // At two bytes per F16 value, 1,000,000,000 parameters take 2,000,000,000 bytes, which agrees
    // with the 2000 MB that the LlamaCpp, Ollama and Vllm cases expect although their replies give
    // no memory figure.
    model_.ir.param_count = 1'000'000'000;
    config_.runtime = GetParam().runtime;
    config_.quantization = core::QuantizationStrategy::F16;
    config_.threads = 4;
    config_.batch_size = 1;
  }
  StandInTools tools_;
  ScopedEnv dev_root_;
  core::ModelInfo model_;
  core::RuntimeConfig config_;
};

TEST_P(DispatchEndToEnd, BenchmarksOneConfiguration) {
  const EndToEndCase& c = GetParam();
  tools_.add(c.tool, c.replies);
  AdapterRegistry registry(core::kCurrentEdition);
  const auto result = dispatch(registry, config_, model_, kPrompt);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_DOUBLE_EQ(result->tokens_per_sec, c.expected.tokens_per_sec);
  EXPECT_DOUBLE_EQ(result->latency_ms, c.expected.latency_ms);
  EXPECT_EQ(result->peak_memory_mb, c.expected.peak_memory_mb);
  // Counting the runs shows that no scripted reply was left over and no extra run took place.
  EXPECT_EQ(tools_.runs(c.tool), static_cast<int>(c.replies.size()));
}

TEST_P(DispatchEndToEnd, AFailedWarmUpEndsTheBenchmark) {
  const EndToEndCase& c = GetParam();
  // Replies for initialize are kept, the warm-up one is replaced by a failure with exit code 3,
  // and the good measured reply stays last. For LlamaCpp that makes three replies, of which two
  // are used.
  std::vector<Reply> replies(c.replies.begin(), c.replies.end() - 2);
  replies.push_back({"", "warm-up broke\n", 3});
  replies.push_back(c.replies.back());
  tools_.add(c.tool, replies);
  AdapterRegistry registry(core::kCurrentEdition);
  const auto result = dispatch(registry, config_, model_, kPrompt);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().ends_with("warm-up broke")) << result.error().message();
  EXPECT_EQ(tools_.runs(c.tool), static_cast<int>(replies.size()) - 1) << "the measured run never starts";
}

// The lambda turns the case name into the test's suffix, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(AllAdapters, DispatchEndToEnd, ::testing::ValuesIn(end_to_end_cases()),
                         [](const ::testing::TestParamInfo<EndToEndCase>& param) { return param.param.name; });

// Polls up to 200 times with 10 ms between, about two seconds, because a killed process can linger
// for a moment.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // In /proc stat the state letter follows the name in parentheses, so a zombie shows as ) Z;
    // kill would still find it.
    if (line.find(") Z") != std::string::npos) return true;  // killed, waiting to be reaped
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A tool that never ends is stopped at the bound, with everything it started.
TEST(BenchmarkBound, AHangingToolIsStoppedWithItsProcessGroup) {
  StandInTools tools;
  const fs::path pid_file = tools.dir() / "sleeper.pid";
  // The shell puts a sleep in the background, records its process id and waits, so killing the
  // shell alone would leave the sleep running.
  tools.add_script("ollama", "sleep 1000 &\necho $! > '" + pid_file.string() + "'\nwait");
  const ScopedEnv bound("QUENRITH_BENCH_TIMEOUT_S", "0.5");
  core::ModelInfo model;
  model.path = tools.temp().write("m.gguf", "GGUF");
  core::RuntimeConfig config;
  config.runtime = RuntimeKind::Ollama;
  AdapterRegistry registry(core::kCurrentEdition);

  const auto started = std::chrono::steady_clock::now();
  const auto result = dispatch(registry, config, model, kPrompt);
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "inference failed: ollama did not finish within 0.5 s and was stopped with its process group "
            "(QUENRITH_BENCH_TIMEOUT_S sets the limit)");
  EXPECT_NE(core::find_in_chain<core::InferenceFailed>(result.error()), nullptr);
  EXPECT_LT(took, 5s);
  std::ifstream in(pid_file);
  pid_t sleeper = 0;
  in >> sleeper;
  // The file must hold a real id: with zero, process_gone would probe the test's own process
  // group.
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(process_gone(sleeper)) << "the tool's own child is killed too";
}

TEST(BenchmarkBound, AHangingCheckFailsInitialize) {
  StandInTools tools;
  const ScopedEnv dev_root(std::string(kDevRootVariable), tools.dir().string());
  // The runner script has to exist, so that initialize gets as far as the check that hangs.
  tools.temp().write("python/quenrith/onnx_runner.py", "# stand-in runner\n");
  tools.add_script("python3", "exec sleep 1000");
  const ScopedEnv bound("QUENRITH_BENCH_TIMEOUT_S", "0.3");
  OnnxAdapter onnx(core::kCurrentEdition);
  EXPECT_EQ(onnx.initialize(core::RuntimeConfig{}).error().message(),
            "model initialization failed: onnx_runner.py --check did not finish within 0.3 s and was stopped with "
            "its process group (QUENRITH_BENCH_TIMEOUT_S sets the limit)");
  VllmAdapter vllm;
  // The bound applies to vLLM's import check as well; its message carries an extra prefix ahead of
  // the timeout text.
  EXPECT_EQ(vllm.initialize(core::RuntimeConfig{}).error().message(),
            "model initialization failed: could not invoke python3 for vLLM check: python3 -c \"import vllm\" did not "
            "finish within 0.3 s and was stopped with its process group (QUENRITH_BENCH_TIMEOUT_S sets the limit)");
}

}  // namespace
}  // namespace quenrith::runtime
