/*
 * Builds two directories with entries of the same names but different kinds, then points PATH at
 * them in varying order to see which entry is found. PATH is changed through ScopedEnv objects,
 * whose blocks keep one setting from reaching the next. The last test also moves the working
 * directory.
 */
#include "platform/path_lookup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/kit/process_state.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::platform {
namespace {

using quenrith::testing::ScopedEnv;
using quenrith::testing::TempDir;

class FindInPath : public ::testing::Test {
 protected:
  // `tool` can run from both directories, so it shows the search order. `plain` and `folder` can
  // run only from second, so finding them there shows that the search goes on past an unsuitable
  // match.
  FindInPath() {
    first_tool_ = dir_.write_script("first/tool", "exit 0");
    second_tool_ = dir_.write_script("second/tool", "exit 0");
    dir_.write("first/plain", "not executable");
    std::filesystem::create_directories(dir_.path() / "first/folder");
    ::chmod((dir_.path() / "first/folder").c_str(), 0755);
    dir_.write_script("second/plain", "exit 0");
    dir_.write_script("second/folder", "exit 0");
  }
  std::string path_of(std::initializer_list<const char*> subdirs) const {
    std::string joined;
    for (const char* sub : subdirs) {
      if (!joined.empty()) joined += ':';
      joined += (dir_.path() / sub).string();
    }
    return joined;
  }

  TempDir dir_;
  std::filesystem::path first_tool_;
  std::filesystem::path second_tool_;
};

TEST_F(FindInPath, FirstExecutableRegularFileInPathOrder) {
  {
    ScopedEnv path("PATH", path_of({"first", "second"}));
    EXPECT_EQ(find_in_path("tool"), first_tool_);
    // A non-executable file and a directory of the right name are skipped.
    EXPECT_EQ(find_in_path("plain"), dir_.path() / "second/plain");
    EXPECT_EQ(find_in_path("folder"), dir_.path() / "second/folder");
  }
  // A PATH directory that does not exist is passed over, and second now comes before first.
  ScopedEnv path("PATH", path_of({"missing", "second", "first"}));
  EXPECT_EQ(find_in_path("tool"), second_tool_);
}

TEST_F(FindInPath, AbsentWithoutPathOrMatchOrForNonNames) {
  {
    ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(find_in_path("tool"), std::nullopt);
  }
  ScopedEnv path("PATH", path_of({"first"}));
  // first/tool exists and is executable, but a name with a slash is rejected before PATH is read.
  for (const char* name : {"nothing-by-this-name", "", "first/tool", "../first/tool"}) {
    EXPECT_EQ(find_in_path(name), std::nullopt) << name;
  }
}

TEST_F(FindInPath, EmptyEntryMeansTheCurrentDirectoryAndGivesAFullPath) {
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path() / "second");
  // Formatted rather than concatenated: GCC 12 warns falsely on ":" + string here.
  ScopedEnv path("PATH", fmt::format(":{}", path_of({"first"})));
  // The leading colon makes the first entry empty, so the tool in the current directory, second,
  // wins over first/tool.
  const auto found = find_in_path("tool");
  // Restored before the assertions, because a failed ASSERT returns from the test at once.
  std::filesystem::current_path(saved);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->is_absolute());
  // Compared as files rather than as text, since the current directory may be spelled differently
  // from the fixture's path.
  EXPECT_TRUE(std::filesystem::equivalent(*found, second_tool_));
}

}  // namespace
}  // namespace quenrith::platform
