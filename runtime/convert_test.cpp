#include "runtime/convert.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "core/runtime_error.hpp"
#include "tests/kit/stand_in_tools.hpp"

namespace quenrith::runtime {
namespace {

namespace fs = std::filesystem;
using namespace testing;

core::JsonValue request_for(const std::string& input, const std::string& output) {
  core::JsonValue request = core::JsonValue::object();
  request["input_path"] = input;
  request["output_path"] = output;
  return request;
}

// The prefix keeps a success and a failure apart even if their texts match, so one string
// comparison covers both.
std::string outcome(const core::Result<fs::path>& result) {
  return result ? "path " + result->string() : "error " + result.error().chain_text();
}

TEST(RunConverter, ReadsTheReplyWhateverTheExitStatus) {
  struct Case {
    Reply reply;
    std::string expected;
  };
  // The first two rows differ in stderr and exit code yet expect the same path. Where both members
  // are set, as in the row with the Q8_K message, the error is expected and the path is dropped.
  const Case cases[] = {
      {{R"({"output_path":"/models/m.onnx"})", "", 0}, "path /models/m.onnx"},
      {{R"({"output_path":"/models/m.onnx"})", "late failure", 1}, "path /models/m.onnx"},
      {{" \n\t{\"output_path\":\"relative/m.onnx\"}\r\n ", "", 0}, "path relative/m.onnx"},
      {{R"({"output_path":"p","extra":[1,{"x":null}],"note":"ignored"})", "", 0}, "path p"},
      {{R"({"output_path":"a","error":"bad tensor type Q8_K"})", "", 0}, "error bad tensor type Q8_K"},
      {{R"({"error":"input: No such file: a: b"})", "", 0}, "error input: No such file: a: b"},
      {{R"({"output_path":null,"error":"e"})", "", 0}, "error e"},
      {{R"({})", "", 0}, "error conversion succeeded but no output_path was returned"},
      {{R"({"output_path":null,"error":null})", "", 0}, "error conversion succeeded but no output_path was returned"},
      {{R"(["p",null])", "", 0}, "path p"},
      {{R"([null,"array error"])", "", 0}, "error array error"},
      {{R"(["p","both"])", "", 0}, "error both"},
      {{R"([null,null])", "", 0}, "error conversion succeeded but no output_path was returned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.out);
    StandInTools tools;
    const fs::path python = tools.add("python", {c.reply});
    EXPECT_EQ(outcome(run_converter(python, "/pkg/runner.py", request_for("in", "out"))), c.expected);
  }
}

TEST(RunConverter, AnythingButOneResponseIsInvalidOutput) {
  struct Case {
    Reply reply;
    std::string stderr_shown;
  };
  // The rows cover empty output, text before or after the JSON, two values in a row, wrong member
  // types, arrays of one and three elements, a bare string, a repeated key and a byte that is not
  // UTF-8. The expected stderr shows the trimming, and the last row the replacement of byte 0xFF
  // by the three bytes of U+FFFD.
  const Case cases[] = {
      {{"", "", 0}, ""},
      {{"", "  Traceback: boom\n\n", 1}, "Traceback: boom"},
      {{"loading model\n{\"output_path\":\"p\"}", "", 0}, ""},
      {{"{\"output_path\":\"p\"} trailing", "", 0}, ""},
      {{R"({"output_path":"p"}{"output_path":"q"})", "", 0}, ""},
      {{R"({"output_path":5})", "", 0}, ""},
      {{R"({"error":false})", "", 0}, ""},
      {{R"(["p"])", "", 0}, ""},
      {{R"(["p",null,null])", "", 0}, ""},
      {{R"("p")", "", 0}, ""},
      {{R"({"output_path":"p","output_path":"q"})", "", 0}, ""},
      {{"{\"output_path\":\"p\xff\"}", "bad \xff byte", 0}, "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.out);
    StandInTools tools;
    const fs::path python = tools.add("python", {c.reply});
    EXPECT_EQ(outcome(run_converter(python, "/pkg/runner.py", request_for("in", "out"))),
              "error conversion process returned invalid output (stderr: " + c.stderr_shown + ")");
  }
}

TEST(RunConverter, SendsTheCompactRequestAndNamesOnlyTheRunner) {
  StandInTools tools;
  const fs::path python = tools.add("python", {{R"({"output_path":"x"})", "", 0}}, /*record_input=*/true);
  // The space must come through as it is and the quote must be escaped as JSON, which a request
  // pasted together from the raw names would get wrong.
  ASSERT_TRUE(run_converter(python, "/pkg/gguf_to_onnx_runner.py", request_for("in put.gguf", "o\"ut.onnx")));
  // The argument list holds the runner alone; the two paths travel only on standard input.
  EXPECT_EQ(tools.args("python", 1), std::vector<std::string>{"/pkg/gguf_to_onnx_runner.py"});
  EXPECT_EQ(tools.input("python", 1), R"({"input_path":"in put.gguf","output_path":"o\"ut.onnx"})");
}

TEST(RunConverter, StartAndWaitFailures) {
  StandInTools tools;
  // A missing program fails in the Start stage, hence the prefix; the wait failure below comes
  // without one.
  EXPECT_EQ(outcome(run_converter(tools.dir() / "no-python", "runner.py", request_for("a", "b"))),
            "error failed to spawn conversion process: No such file or directory");

  // With SIGCHLD ignored the kernel reaps the child itself, so waiting for it fails.
  const fs::path python = tools.add("python", {{R"({"output_path":"x"})", "", 0}});
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &previous);
  // The outcome is kept and judged only after the old SIGCHLD action is back, so a failing check
  // cannot leave the signal ignored for later tests.
  const auto waited = run_converter(python, "runner.py", request_for("a", "b"));
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(outcome(waited), "error No child processes");
}

// A scratch working directory with no checkout above it; python3 is a stand-in that answers
// the package query with failure and otherwise records its request and replies `reply`.
class Convert : public ::testing::Test {
 protected:
  // The directory is built from tools_, so tools_ must stay declared before cwd_.
  Convert() : cwd_(tools_.dir() / "work") {}

  void add_python(const std::string& reply) {
    // The first argument and the whole of standard input land in the files runner and request,
    // with no newline added. The reply sits between single quotes in the shell text, so it must
    // not contain one itself.
    tools_.add_script("python3", "[ \"$1\" = -c ] && exit 1\nprintf '%s' \"$1\" > '" + (tools_.dir() / "runner").string() +
                                     "'\ncat > '" + (tools_.dir() / "request").string() + "'\nprintf '%s' '" + reply + "'");
  }
  std::string recorded(const char* name) const { return testing::read_file(tools_.dir() / name); }

  StandInTools tools_;
  ScopedCurrentDirectory cwd_;
};

TEST_F(Convert, MissingPython3IsNotInstalledBeforeAnyScriptIsLookedFor) {
  // Neither python3 nor a script is set up here, so getting NotInstalled shows that the
  // interpreter is looked for first.
  for (auto* conversion : {&gguf_to_onnx, &onnx_to_gguf}) {
    const auto result = conversion("in", "out", core::kCurrentEdition);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain_text(),
              "required binary 'python3' was not found in PATH — install Python 3 from "
              "https://www.python.org/downloads/");
    const auto* not_installed = core::find_in_chain<core::NotInstalled>(result.error());
    ASSERT_NE(not_installed, nullptr);
    EXPECT_EQ(not_installed->binary, "python3");
  }
}

TEST_F(Convert, MissingScriptNamesItAndTheEditionsPackage) {
  add_python(R"({"output_path":"never"})");
  struct Case {
    decltype(&gguf_to_onnx) conversion;
    const core::Edition& edition;
    const char* message;
  };
  const Case cases[] = {
      {&gguf_to_onnx, core::kCurrentEdition,
       "gguf_to_onnx_runner.py not found — ensure quenrith is properly installed"},
      {&onnx_to_gguf, core::kCurrentEdition,
       "onnx_to_gguf_runner.py not found — ensure quenrith is properly installed"},
      {&gguf_to_onnx, core::kEarlierEdition, "gguf_to_onnx_runner.py not found — ensure brimlow is properly installed"},
      {&onnx_to_gguf, core::kEarlierEdition, "onnx_to_gguf_runner.py not found — ensure brimlow is properly installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto result = c.conversion("in", "out", c.edition);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain_text(), c.message);
  }
  EXPECT_FALSE(fs::exists(tools_.dir() / "request")) << "no converter ran";
}

TEST_F(Convert, RunsTheEditionsScriptAndReturnsTheReportedPath) {
  add_python(R"({"output_path":"/elsewhere/reported.onnx"})");
  struct Case {
    decltype(&gguf_to_onnx) conversion;
    const core::Edition& edition;
    fs::path script;
  };
  const Case cases[] = {
      {&gguf_to_onnx, core::kCurrentEdition, "python/quenrith/gguf_to_onnx_runner.py"},
      {&onnx_to_gguf, core::kCurrentEdition, "python/quenrith/onnx_to_gguf_runner.py"},
      {&onnx_to_gguf, core::kEarlierEdition, "python/brimlow/onnx_to_gguf_runner.py"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.string());
    const fs::path script = tools_.temp().write(fs::path("work") / c.script, "# converter\n");
    // The 0xFF byte in the input name checks the request's encoding: it must arrive as EF BF BD.
    const auto result = c.conversion("models/in\xff.gguf", "out/m.onnx", c.edition);
    ASSERT_TRUE(result.has_value()) << result.error().chain_text();
    // The reported path differs from the requested output, so returning the latter by mistake
    // would be noticed.
    EXPECT_EQ(*result, fs::path("/elsewhere/reported.onnx"));
    EXPECT_EQ(recorded("runner"), script.string());
    EXPECT_EQ(recorded("request"), "{\"input_path\":\"models/in\xEF\xBF\xBD.gguf\",\"output_path\":\"out/m.onnx\"}");
    // With the script removed, the next case begins with only its own script in place.
    fs::remove(script);
  }
}

TEST_F(Convert, FindRunnerSearchesForTheLastPieceOfTheWorkspacePath) {
  const fs::path script = tools_.temp().write("work/python/quenrith/gguf_to_onnx_runner.py", "# converter\n");
  EXPECT_EQ(find_runner(core::kCurrentEdition, "python/quenrith/gguf_to_onnx_runner.py"), script);
  EXPECT_EQ(find_runner(core::kCurrentEdition, "gguf_to_onnx_runner.py"), script);
  // Only quenrith's gguf_to_onnx script exists, so the other converter and the other edition must
  // both come back empty.
  EXPECT_EQ(find_runner(core::kCurrentEdition, "python/quenrith/onnx_to_gguf_runner.py"), std::nullopt);
  EXPECT_EQ(find_runner(core::kEarlierEdition, "python/brimlow/gguf_to_onnx_runner.py"), std::nullopt);
}

}  // namespace
}  // namespace quenrith::runtime
