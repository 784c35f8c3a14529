#include "runtime/script_location.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/kit/stand_in_tools.hpp"

namespace quenrith::runtime {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr std::string_view kScript = "onnx_runner.py";

class ScriptLocation : public ::testing::Test {
 protected:
  // A checkout-like tree: root/python/{product}/{script}.
  fs::path put_script(std::string_view product, std::string_view script = kScript) {
    // The written path is returned so that a test can compare it directly with the search result.
    return tools_.temp().write(fs::path("root") / "python" / std::string(product) / std::string(script), "# script\n");
  }
  fs::path root() const { return tools_.dir() / "root"; }

  StandInTools tools_;
};

TEST_F(ScriptLocation, DevRootAndUpToFourOfItsParents) {
  const fs::path script = put_script("quenrith");
  struct Case {
    fs::path dev_root;
    bool found;
  };
  // Five directories are tried. From d they are d, c, b, a and root, so the script is found; from
  // e the fifth is a, one short of root. The last case climbs from a sibling of root, and the
  // search never descends into other branches.
  const Case cases[] = {
      {root(), true},
      {root() / "a" / "b" / "c" / "d", true},
      {root() / "a" / "b" / "c" / "d" / "e", false},
      {tools_.dir() / "elsewhere", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dev_root.string());
    fs::create_directories(c.dev_root);
    const ScopedEnv dev(std::string(kDevRootVariable), c.dev_root.string());
    const auto found = find_helper_script(core::kCurrentEdition, kScript, ScriptKind::Benchmark);
    EXPECT_EQ(found, c.found ? std::optional<fs::path>(script) : std::nullopt);
  }
  // The script is still on disk, but without the variable no step of a benchmark search leads to
  // this tree.
  const ScopedEnv unset(std::string(kDevRootVariable), std::nullopt);
  EXPECT_EQ(find_helper_script(core::kCurrentEdition, kScript, ScriptKind::Benchmark), std::nullopt);
}

TEST_F(ScriptLocation, PackageDirectoryFollowsTheEdition) {
  const fs::path current = put_script("quenrith");
  const fs::path earlier = put_script("brimlow");
  const ScopedEnv dev(std::string(kDevRootVariable), root().string());
  EXPECT_EQ(find_helper_script(core::kCurrentEdition, kScript, ScriptKind::Benchmark), current);
  EXPECT_EQ(find_helper_script(core::kEarlierEdition, kScript, ScriptKind::Benchmark), earlier);
  // With only the current edition's script left, a lookup for the earlier edition must come back
  // empty: one edition does not fall back to the other's package.
  fs::remove(earlier);
  EXPECT_EQ(find_helper_script(core::kEarlierEdition, kScript, ScriptKind::Benchmark), std::nullopt);
}

// Loaded into Python the code sits in _quenrith.so inside the installed package directory; in a
// test it sits in the test executable, so the script beside the executable plays that part.
TEST_F(ScriptLocation, LoadedModuleDirectoryComesFirst) {
  const auto module_directory = loaded_module_directory();
  ASSERT_TRUE(module_directory.has_value());
  EXPECT_EQ(*module_directory, fs::read_symlink("/proc/self/exe").parent_path());

  // The process id keeps the name apart from that of another test process running at the same
  // time, as both would write into the directory of the executable.
  const std::string name = "quenrith_probe_" + std::to_string(::getpid()) + ".py";
  const fs::path beside = *module_directory / name;
  std::ofstream(beside) << "# beside the module\n";
  // The same name also exists under the development root, so the result shows which location has
  // priority and not merely that one of them works.
  put_script("quenrith", name);
  const ScopedEnv dev(std::string(kDevRootVariable), root().string());
  const auto found = find_helper_script(core::kCurrentEdition, name, ScriptKind::Benchmark);
  // This file lies outside the temporary tree, so it is deleted here, right after the lookup. The
  // expectation below compares paths only and does not need the file any more.
  fs::remove(beside);
  EXPECT_EQ(found, beside);
}

TEST_F(ScriptLocation, ConversionScriptsAlsoSearchFromTheCurrentDirectory) {
  const fs::path script = put_script("quenrith", "onnx_to_gguf_runner.py");
  struct Case {
    fs::path cwd;
    ScriptKind kind;
    bool found;
  };
  // Six directories are tried from the current one. Starting in e they are e, d, c, b, a and root,
  // which finds the script; starting in f the sixth is a. The last case stands in root itself and
  // still finds nothing, because a benchmark lookup does not consult the current directory.
  const Case cases[] = {
      {root() / "a" / "b" / "c" / "d" / "e", ScriptKind::Conversion, true},
      {root() / "a" / "b" / "c" / "d" / "e" / "f", ScriptKind::Conversion, false},
      {root(), ScriptKind::Benchmark, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd.string());
    const ScopedCurrentDirectory cwd(c.cwd);
    const auto found = find_helper_script(core::kCurrentEdition, "onnx_to_gguf_runner.py", c.kind);
    EXPECT_EQ(found, c.found ? std::optional<fs::path>(script) : std::nullopt);
  }
}

TEST_F(ScriptLocation, ConversionScriptsFinallyAskPythonForThePackage) {
  const fs::path installed = tools_.temp().write("site/quenrith/gguf_to_onnx_runner.py", "# installed\n");
  const ScopedCurrentDirectory cwd(tools_.dir() / "work");  // no checkout above it
  struct Case {
    testing::Reply reply;
    std::optional<fs::path> expected;
  };
  // In turn: an answer naming an existing file, an answer naming a file that does not exist, and a
  // correct path printed by a run that exits with 1. The last is rejected because the exit status
  // is checked before the output is read.
  const Case cases[] = {
      {{installed.string() + "\n", "", 0}, installed},
      {{(tools_.dir() / "missing.py").string() + "\n", "", 0}, std::nullopt},
      {{installed.string() + "\n", "ModuleNotFoundError", 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.out);
    StandInTools python;  // a fresh stand-in for each case
    python.add("python3", {c.reply});
    EXPECT_EQ(find_helper_script(core::kCurrentEdition, "gguf_to_onnx_runner.py", ScriptKind::Conversion), c.expected);
    // Pins the exact program text, with the product in both places and the script name between
    // single quotes.
    EXPECT_EQ(python.args("python3", 1),
              (std::vector<std::string>{
                  "-c", "import quenrith, os; print(os.path.join(os.path.dirname(quenrith.__file__), "
                        "'gguf_to_onnx_runner.py'))"}));
    // This lookup happens after the conversion lookup has used `python3` once, so a count that
    // stays at 1 shows it started no second run.
    EXPECT_EQ(find_helper_script(core::kCurrentEdition, "onnx_runner.py", ScriptKind::Benchmark), std::nullopt);
    EXPECT_EQ(python.runs("python3"), 1) << "the benchmark script is never asked for";
  }
}

}  // namespace
}  // namespace quenrith::runtime
