/*
 * Tests the ONNX adapter at three levels: the request and reply texts through the free functions,
 * the adapter against a scripted python3, and the real runner through dispatch. The Onnx fixture
 * lays out a runner file and a model in a temporary directory and points the script search there.
 * install_python then supplies a python3 that writes down how it was called, for recorded() to
 * read back, so it has to be called before initialize. The last test needs real Python packages
 * and is skipped without them, unless the environment forbids that.
 */
#include "runtime/onnx.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure_excerpt.hpp"
#include "core/runtime_error.hpp"
#include "platform/path_lookup.hpp"
#include "platform/process.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/script_location.hpp"
#include "runtime/test_support.hpp"
#include "tests/kit/stand_in_tools.hpp"

namespace quenrith::runtime {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Compares whole strings, which pins member order and the absence of spaces as well as the values.
// 0 GPU layers ask for the CPU provider, 1 and 33 both for CUDA. The last path is /m/a "b"\c.onnx:
// its backslashes are C++ escapes in the plain literal but JSON escapes in the raw one.
TEST(OnnxRequest, CompactMembersInFixedOrder) {
  struct Case {
    std::uint32_t gpu_layers;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {0, "/models/m.onnx",
       R"({"batch_size":512,"execution_provider":"CPUExecutionProvider","model_path":"/models/m.onnx",)"
       R"("prompt_tokens":50,"threads":8})"},
      {1, "/models/m.onnx",
       R"({"batch_size":512,"execution_provider":"CUDAExecutionProvider","model_path":"/models/m.onnx",)"
       R"("prompt_tokens":50,"threads":8})"},
      {33, "/m/a \"b\"\\c.onnx",
       R"({"batch_size":512,"execution_provider":"CUDAExecutionProvider","model_path":"/m/a \"b\"\\c.onnx",)"
       R"("prompt_tokens":50,"threads":8})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    core::RuntimeConfig config;
    config.gpu_layers = c.gpu_layers;
    config.threads = 8;
    config.batch_size = 512;
    core::ModelInfo model;
    model.path = c.path;
    EXPECT_EQ(onnx_request(config, model), c.expected);
  }
}

// Whether `success` is set decides which half of the loop checks a row; rows that set it leave
// `message` empty.
TEST(ParseOnnxOutput, SuccessErrorOrUnparseable) {
  struct Case {
    std::string reply;
    std::optional<core::BenchmarkResult> success;
    std::string message;  // when not a success
  };
  // The refused text is quoted back as it came, even the newline inside log_line.
  const auto unparseable = [](const std::string& text) { return "inference failed: unparseable onnx_runner output: " + text; };
  // A valid reply below a line of other text. The parser reads the whole text as one JSON value
  // and does not look for a reply within it, so a script that logs to standard output has to be
  // refused.
  const std::string log_line = "loading model\n{\"tokens_per_sec\":1,\"latency_ms\":2,\"peak_memory_mb\":3}";
  // Memory is the strict figure: 18446744073709551615, the largest unsigned 64-bit value, is kept
  // exactly, while one more, 512.5 and -1 are refused. Rate and latency may be integers, but
  // `true` is not a number. An "error" member is ignored beside complete figures and reported when
  // the figures are void.
  const Case cases[] = {
      {R"({"tokens_per_sec":41.5,"latency_ms":24.1,"peak_memory_mb":512})", core::BenchmarkResult{41.5, 24.1, 512}, ""},
      {R"({"peak_memory_mb":0,"latency_ms":3,"tokens_per_sec":7,"note":"x"})", core::BenchmarkResult{7, 3, 0}, ""},
      {R"([41.5, 24.1, 512])", core::BenchmarkResult{41.5, 24.1, 512}, ""},
      {R"({"tokens_per_sec":1,"latency_ms":2,"peak_memory_mb":18446744073709551615})",
       core::BenchmarkResult{1, 2, 18446744073709551615u}, ""},
      {R"({"tokens_per_sec":1,"latency_ms":2,"peak_memory_mb":3,"error":"ignored"})", core::BenchmarkResult{1, 2, 3},
       ""},
      {R"({"error":"model file not found: /m.onnx"})", std::nullopt, "inference failed: model file not found: /m.onnx"},
      {R"({"tokens_per_sec":1,"latency_ms":2,"peak_memory_mb":-1,"error":"bad"})", std::nullopt,
       "inference failed: bad"},
      {R"({"tokens_per_sec":1,"latency_ms":2})", std::nullopt,
       unparseable(R"({"tokens_per_sec":1,"latency_ms":2})")},
      {R"({"tokens_per_sec":1,"latency_ms":2,"peak_memory_mb":512.5})", std::nullopt,
       unparseable(R"({"tokens_per_sec":1,"latency_ms":2,"peak_memory_mb":512.5})")},
      {R"({"tokens_per_sec":1,"latency_ms":2,"peak_memory_mb":-1})", std::nullopt,
       unparseable(R"({"tokens_per_sec":1,"latency_ms":2,"peak_memory_mb":-1})")},
      {R"({"tokens_per_sec":1,"latency_ms":2,"peak_memory_mb":18446744073709551616})", std::nullopt,
       unparseable(R"({"tokens_per_sec":1,"latency_ms":2,"peak_memory_mb":18446744073709551616})")},
      {R"({"tokens_per_sec":true,"latency_ms":2,"peak_memory_mb":1})", std::nullopt,
       unparseable(R"({"tokens_per_sec":true,"latency_ms":2,"peak_memory_mb":1})")},
      {R"([1, 2])", std::nullopt, unparseable("[1, 2]")},
      {R"({"error":42})", std::nullopt, unparseable(R"({"error":42})")},
      {log_line, std::nullopt, unparseable(log_line)},
      {"", std::nullopt, "inference failed: unparseable onnx_runner output: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto parsed = parse_onnx_output(c.reply);
    if (c.success) {
      // The streamed message is evaluated only on failure, so error() is not called on a result
      // that holds a value.
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(parsed->tokens_per_sec, c.success->tokens_per_sec);
      EXPECT_EQ(parsed->latency_ms, c.success->latency_ms);
      EXPECT_EQ(parsed->peak_memory_mb, c.success->peak_memory_mb);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), c.message);
      // Checks the kind of the error as well as its wording: another error type with the same text
      // would fail here.
      EXPECT_NE(core::find_in_chain<core::InferenceFailed>(parsed.error()), nullptr);
    }
  }
}

// Provides the directory tree, the model and the config for the adapter tests. The model is never
// parsed: the adapter gets only its path and format, and the scripted python3 merely records the
// request.
class Onnx : public ::testing::Test {
 protected:
  Onnx() : dev_root_(std::string(kDevRootVariable), tools_.dir().string()) {
    // The subdirectory matters, because the search starts from the root set through dev_root_ and
    // has to find the script below it. The content does not: the python3 of install_python notes
    // the path without opening the file.
    runner_ = tools_.temp().write("python/quenrith/onnx_runner.py", "# stand-in runner\n");
    model_.path = tools_.temp().write("m.onnx", "not really onnx");
    model_.format = core::ModelFormat::ONNX;
    config_.threads = 8;
    config_.batch_size = 512;
  }

  // A python3 stand-in: "--check" exits with `check_status`; a request is recorded and answered
  // with `reply`.
  void install_python(int check_status, const Reply& reply) {
    // The reply goes through files that the script prints with cat, so quotes or backslashes in it
    // need no shell quoting.
    tools_.temp().write(".python/out", reply.out);
    tools_.temp().write(".python/err", reply.err);
    // A check is called as `python3 RUNNER --check`, which makes the flag $2; a benchmark run
    // passes the runner alone and falls through to the second half. $$ is the shell's own process
    // id, so readlink reports the streams the shell was given, not its own, whose output is
    // redirected to the file. In the second half, cat reads standard input to its end before the
    // reply is printed.
    tools_.add_script("python3", "d='" + (tools_.dir() / ".python").string() + "'\n" +
                                     "if [ \"$2\" = --check ]; then printf '%s\\n' \"$@\" > \"$d/check\"; "
                                     "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 > \"$d/check-streams\"; exit " +
                                     std::to_string(check_status) + "; fi\n" +
                                     "printf '%s\\n' \"$@\" > \"$d/args\"; cat > \"$d/request\"\n" +
                                     "cat \"$d/out\"; cat \"$d/err\" >&2; exit " + std::to_string(reply.status));
  }
  // Each file is overwritten by the next call of its kind, so this shows the latest check or run.
  std::string recorded(const std::string& name) const { return testing::read_file(tools_.dir() / ".python" / name); }

  // Has to stay declared before dev_root_: members are built in declaration order, and dev_root_
  // is initialized from tools_.dir().
  StandInTools tools_;
  ScopedEnv dev_root_;
  fs::path runner_;
  core::ModelInfo model_;
  core::RuntimeConfig config_;
};

// One argument is recorded per line, so the expected text shows both that the runner found is the
// one checked and that nothing but --check follows it.
TEST_F(Onnx, InitializeRunsTheCheckOfTheRunnerFound) {
  install_python(0, {});
  OnnxAdapter adapter(core::kCurrentEdition);
  ASSERT_TRUE(adapter.initialize(config_).has_value());
  EXPECT_EQ(adapter.runner_path(), runner_);
  EXPECT_EQ(recorded("check"), runner_.string() + "\n--check\n");
}

// A probe that shared the caller's terminal could wait for input there or print into the user's
// output. The links are recorded in the order 0, 1, 2, which the three getline calls rely on. Two
// separate pipes have different link texts, so the last comparison also shows that output and
// error are not merged.
TEST_F(Onnx, TheCheckGetsNoneOfTheCallersStreams) {
  install_python(0, {});
  OnnxAdapter adapter(core::kCurrentEdition);
  ASSERT_TRUE(adapter.initialize(config_).has_value());
  std::istringstream streams(recorded("check-streams"));
  std::string input, output, error;
  std::getline(streams, input);
  std::getline(streams, output);
  std::getline(streams, error);
  EXPECT_EQ(input, "/dev/null");
  EXPECT_NE(output, fs::read_symlink("/proc/self/fd/1").string());
  EXPECT_NE(error, fs::read_symlink("/proc/self/fd/2").string());
  EXPECT_NE(error, output);
}

// python3 answers the check with status 1 throughout. While the runner exists that is blamed on
// the package; once the runner is removed, the search for it fails first and the check is not
// reached.
TEST_F(Onnx, InitializeFailures) {
  const std::string hint = " \u2014 install Python 3 and onnxruntime (pip install onnxruntime)";
  install_python(1, {});
  OnnxAdapter adapter(core::kCurrentEdition);
  EXPECT_EQ(adapter.initialize(config_).error().message(),
            "required binary 'onnxruntime (python package)' was not found in PATH" + hint);
  fs::remove(runner_);
  EXPECT_EQ(adapter.initialize(config_).error().message(),
            "required binary 'onnx_runner.py' was not found in PATH" + hint);
  // The config is stored only by a successful initialize, and its absence is what makes
  // run_inference refuse to start.
  EXPECT_FALSE(adapter.config().has_value());
}

// The reply is padded with spaces and a newline, which must not disturb parsing. Comparing the
// arguments and the request in full also shows that the prompt is passed in neither. 120.5 and
// 8.25 are exact in binary, so plain equality is enough.
TEST_F(Onnx, RunSendsTheRequestAndReadsTheReply) {
  install_python(0, {"  {\"tokens_per_sec\":120.5,\"latency_ms\":8.25,\"peak_memory_mb\":96}\n", "", 0});
  OnnxAdapter adapter(core::kCurrentEdition);
  ASSERT_TRUE(adapter.initialize(config_).has_value());
  ASSERT_TRUE(adapter.load_model(model_).has_value());
  const auto result = adapter.run_inference("unused prompt");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->tokens_per_sec, 120.5);
  EXPECT_EQ(result->latency_ms, 8.25);
  EXPECT_EQ(result->peak_memory_mb, 96u);
  EXPECT_EQ(recorded("args"), runner_.string() + "\n");
  EXPECT_EQ(recorded("request"), onnx_request(config_, model_));
}

// Each case calls python3 twice, first for the check in initialize and then for the run. The
// default reply in `.before` goes to the check, so the reply of the case answers the run.
TEST_F(Onnx, RunFailures) {
  const AdapterRun run{.make = [] { return std::make_unique<OnnxAdapter>(core::kCurrentEdition); },
                       .tool = "python3",
                       .before = {{}},
                       .config = config_,
                       .model = model_,
                       .dev_root = tools_.dir().string()};  // where the fixture put the runner script
  // Of the traceback only the last line reaches the message. The error reply comes with exit
  // status 0, so its text is taken from standard output. Empty output is not JSON and leaves
  // nothing after the colon.
  const RunCase cases[] = {
      {"traceback", {"", "Traceback ...\nKeyError: 'x'\n", 1},
       "[InferenceFailed] inference failed: onnx_runner.py exited non-zero: KeyError: 'x'"},
      {"error reply", {"{\"error\":\"execution provider CUDAExecutionProvider is not available\"}", "", 0},
       "[InferenceFailed] inference failed: execution provider CUDAExecutionProvider is not available"},
      {"no reply", {"", "", 0}, "[InferenceFailed] inference failed: unparseable onnx_runner output: "},
  };
  expect_run_outcomes(run, cases);
}

// Why python3 cannot import the packages the real runner and the model builder need, or nothing
// when it can. Asked here rather than of the adapter: its own check is under test, and its
// mistake must fail the test, not skip it.
std::optional<std::string> python_packages_missing() {
  // The import happens in a child, where a missing package means a non-zero exit with the reason
  // on standard error. A python3 that does not start at all is reported separately, as there is no
  // output to quote then.
  const auto run = platform::run_process({.program = "python3", .args = {"-c", "import numpy, onnx, onnxruntime"}});
  if (!run) return "python3 cannot run: " + run.error().message();
  if (!run->success()) return core::failure_excerpt(run->stderr_bytes);
  return std::nullopt;
}

// The real runner on a real ONNX Runtime, through dispatch, on a small decoder-shaped model.
TEST(OnnxEndToEnd, BenchmarksADecoderWithTheRealRunner) {
  if (const auto missing = python_packages_missing()) {
    const std::string reason = "python3 with numpy, onnx and onnxruntime is needed: " + *missing;
    const char* required = std::getenv("QUENRITH_REQUIRE_REAL_TOOLS");
    // Only the exact value "1" turns the skip into a failure, so that a machine meant to have the
    // packages cannot pass by skipping. The null test comes first because a string_view must not
    // be built from a null pointer.
    if (required != nullptr && std::string_view(required) == "1") {
      FAIL() << reason << "; QUENRITH_REQUIRE_REAL_TOOLS=1 forbids skipping";
    }
    GTEST_SKIP() << reason;
  }
  const testing::TempDir temp;
  const fs::path model_path = temp.path() / "decoder.onnx";
  platform::Command build{.program = "python3",
                .args = {std::string(QUENRITH_SOURCE_DIR) + "/tests/python/onnx_models.py", "decoder",
                         model_path.string()}};
  // The model is generated for this run. A value here only says that the child ran; success() says
  // whether it ended well, so both are asserted before the file is used.
  const auto built = platform::run_process(build);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_TRUE(built->success()) << built->stderr_bytes;

  // Points the script search at the source tree, where the real onnx_runner.py is. It has to be in
  // force before dispatch, since the adapter looks for the script when it is initialized.
  const ScopedEnv dev_root(std::string(kDevRootVariable), QUENRITH_SOURCE_DIR);
  AdapterRegistry registry(core::kCurrentEdition);
  core::RuntimeConfig config;
  config.runtime = core::RuntimeKind::OnnxRuntime;
  config.threads = 1;
  // With a batch of 1, a rate over the whole batch and a rate for one sequence would be equal; 2
  // lets the product check below tell them apart.
  config.batch_size = 2;
  core::ModelInfo model;
  model.path = model_path;
  model.format = core::ModelFormat::ONNX;
  const auto result = dispatch(registry, config, model, "Summarize the following text in one sentence:");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_GT(result->tokens_per_sec, 0.0);
  EXPECT_GT(result->latency_ms, 0.0);
  // 2 sequences of 50 token positions per run: the rate counts all 100, the latency is per token of
  // one sequence (a run's time over 50), so their product is the batch.
  EXPECT_NEAR(result->tokens_per_sec * result->latency_ms / 1000.0, 2.0, 1e-6);
  EXPECT_GT(result->peak_memory_mb, 0u);
}

}  // namespace
}  // namespace quenrith::runtime
