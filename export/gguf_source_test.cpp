/*
 * Exercises ONNX-to-GGUF conversion without llama.cpp or a real Python: the processes started are
 * small scripts on a private PATH. A test first decides which scripts exist, then calls
 * convert_onnx_to_gguf or resolve_gguf, then compares the returned path or error text and, where
 * it matters, the arguments python3 recorded. The record file exists only once the python3 script
 * has run, so its absence shows that nothing was converted. No script writes an output model, so
 * success here rests on the exit status alone.
 */
#include "export/gguf_source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/kit/process_state.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::exporter {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A scratch working directory whose bin/ is the whole PATH, holding a stand-in python3 that
// records its arguments and ends as told, and a stand-in convert_hf_to_gguf.py.
class OnnxToGguf : public ::testing::Test {
 protected:
  OnnxToGguf() : cwd_(dir_.path()), path_("PATH", (dir_.path() / "bin").string()) {
    fs::create_directories(dir_.path() / "bin");
  }

  fs::path add_converter(const fs::path& directory = "bin") {
    return dir_.write_script((directory / "convert_hf_to_gguf.py").string(), "echo not run by sh");
  }
  // python3 records each argument NUL-terminated, then runs `ending`.
  void add_python(const std::string& ending) {
    // The redirection truncates the record, so it describes the latest run only. `ending` comes
    // last because its exit status, or the signal it raises, becomes that of the whole script.
    dir_.write_script("bin/python3",
                      "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record().string() + "'\n" + ending);
  }
  fs::path record() const { return dir_.path() / "python3.args"; }
  bool python_ran() const { return fs::exists(record()); }
  std::vector<std::string> python_args() const {
    const std::string raw = read_file(record());
    std::vector<std::string> args;
    // Each NUL closes one argument, so empty ones survive: "a", NUL, NUL gives "a" and "".
    // Splitting on spaces or newlines could not tell separators from characters inside an
    // argument.
    for (std::size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(raw.substr(start, end - start));
    }
    return args;
  }

  // Declared first because the other two are built from its path; being destroyed last, it also
  // outlives them.
  TempDir dir_;
  ScopedCurrentDirectory cwd_;
  ScopedEnv path_;
};

TEST_F(OnnxToGguf, RunsTheScriptWithPython3AndReturnsTheBundleModel) {
  const fs::path script = add_converter();
  add_python("exit 0");
  const auto converted = convert_onnx_to_gguf("models/m.onnx", "out");
  ASSERT_TRUE(converted.has_value()) << converted.error().chain_text();
  EXPECT_EQ(*converted, fs::path("out/model.gguf"));
  EXPECT_EQ(python_args(), (std::vector<std::string>{script.string(), "models/m.onnx", "--outfile", "out/model.gguf"}));
}

TEST_F(OnnxToGguf, UnsuccessfulEndingsNameTheExitCode) {
  add_converter();
  struct Case {
    const char* ending;
    const char* message;
  };
  // A shell that kills itself leaves no exit status, which is the case reported as None.
  const Case cases[] = {
      {"exit 2", "convert_hf_to_gguf.py failed with exit code Some(2)"},
      {"exit 1", "convert_hf_to_gguf.py failed with exit code Some(1)"},
      {"kill -KILL $$", "convert_hf_to_gguf.py failed with exit code None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    add_python(c.ending);
    const auto converted = convert_onnx_to_gguf("m.onnx", "out");
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error().chain_text(), c.message);
  }
}

TEST_F(OnnxToGguf, ScriptMustBeAnExecutableOnPath) {
  add_python("exit 0");
  const char* const message = "ONNX-to-GGUF conversion requires llama.cpp's convert_hf_to_gguf.py on PATH";
  auto converted = convert_onnx_to_gguf("m.onnx", "out");
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error().chain_text(), message);

  // In the working directory but not on PATH, or on PATH without the executable bit.
  add_converter(".");
  ::chmod(add_converter().c_str(), 0644);
  converted = convert_onnx_to_gguf("m.onnx", "out");
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error().chain_text(), message);
  EXPECT_FALSE(python_ran());
}

TEST_F(OnnxToGguf, Python3ThatCannotStartGivesTheSystemTextAlone) {
  // No python3 is added, so the script lookup succeeds and the start is what fails.
  add_converter();
  const auto converted = convert_onnx_to_gguf("m.onnx", "out");
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error().chain_text(), "No such file or directory");
}

TEST_F(OnnxToGguf, PathsThatAreNotUtf8BecomeFallbackArguments) {
  add_converter("bin\xff");
  // bin/ stays on PATH because python3 lives there; only the directory with the non-UTF-8 name
  // holds a converter, so that is the path found.
  const ScopedEnv path("PATH", (dir_.path() / "bin\xff").string() + ":" + (dir_.path() / "bin").string());
  add_python("exit 0");
  const auto converted = convert_onnx_to_gguf("m\xff.onnx", "out\xff");
  ASSERT_TRUE(converted.has_value()) << converted.error().chain_text();
  EXPECT_EQ(*converted, fs::path("out\xff/model.gguf"));
  EXPECT_EQ(python_args(), (std::vector<std::string>{"convert_hf_to_gguf.py", "", "--outfile", "model.gguf"}));
}

TEST_F(OnnxToGguf, OnlyALowerCaseOnnxExtensionIsConverted) {
  add_converter();
  add_python("exit 0");
  // The extension is what std::filesystem sees: a leading dot starts a name, so ".onnx" has none,
  // and only the last dot counts, so "m.onnx.bak" has ".bak". Dots in a directory name play no
  // part.
  const char* const unchanged[] = {"m.gguf", "m.ONNX", "m.Onnx", "m", ".onnx", "dir/.onnx", "m.onnx.bak",
                                   "m.", "dir.onnx/m", "m.onnx\xff", "m\xff.gguf"};
  for (const char* model : unchanged) {
    SCOPED_TRACE(model);
    const auto resolved = resolve_gguf(model, "out");
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(*resolved, fs::path(model));
  }
  EXPECT_FALSE(python_ran());

  // "..onnx" does have the extension: its last dot is not the first character, which leaves the
  // stem ".".
  for (const char* model : {"m.onnx", "dir/x.y.onnx", "..onnx"}) {
    SCOPED_TRACE(model);
    // Without this, the record of the previous model would satisfy python_ran() for the next.
    // Removing an absent file, as in the first round, is no error.
    fs::remove(record());
    const auto resolved = resolve_gguf(model, "out");
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(*resolved, fs::path("out/model.gguf"));
    ASSERT_TRUE(python_ran());
    EXPECT_EQ(python_args().at(1), model);
  }
}

TEST_F(OnnxToGguf, ResolveGgufPassesConversionFailuresOn) {
  const auto resolved = resolve_gguf("m.onnx", "out");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().chain_text(),
            "ONNX-to-GGUF conversion requires llama.cpp's convert_hf_to_gguf.py on PATH");
}

}  // namespace
}  // namespace quenrith::exporter
