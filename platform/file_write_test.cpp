/*
 * Checks file identity, copying and direct writing against one model file that can be reached by
 * several names. The fixture creates that file with a symbolic link, a linked directory and a hard
 * link, then the tests use relative paths from the scratch directory. Copies between any two of
 * these names must leave the content alone, and failures must read as operation, then system text.
 */
#include "platform/file_write.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/kit/process_state.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::platform {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Bytes a text-mode copy or a C-string copy would damage.
const std::string kModelBytes = std::string("GGUF\x03\0\0\0", 8) + std::string(70000, '\xAB') + "\r\n\0end";

class FileCopy : public ::testing::Test {
 protected:
  FileCopy() : cwd_(dir_.path()) {
    model_ = dir_.write("out/model.gguf", kModelBytes);
    fs::create_symlink(model_, dir_.path() / "link.gguf");
    // The link text "out" is relative, so it resolves from the directory that contains the link.
    fs::create_symlink("out", dir_.path() / "linked-dir");
    fs::create_hard_link(model_, dir_.path() / "hard.gguf");
  }

  // The order of these members matters: cwd_ is built from dir_ and is destroyed before it.
  TempDir dir_;
  ScopedCurrentDirectory cwd_;
  fs::path model_;
};

// Every other spelling of the bundle's model.gguf, relative ones resolved against the
// working directory (the scratch directory).
const char* const kOtherSpellings[] = {
    "out/model.gguf", "./out/model.gguf", "out/../out/model.gguf", "out//model.gguf",
    "link.gguf",      "linked-dir/model.gguf", "hard.gguf",
};

TEST_F(FileCopy, SameFileRecognisesEverySpellingOfOneFile) {
  for (const char* spelling : kOtherSpellings) {
    SCOPED_TRACE(spelling);
    EXPECT_TRUE(same_file(spelling, model_));
    // Both argument orders are tried, as the comparison must be symmetric.
    EXPECT_TRUE(same_file(model_, spelling));
  }
  // Equal bytes do not make it the same file: this one has its own inode.
  const fs::path other = dir_.write("other.gguf", kModelBytes);
  EXPECT_FALSE(same_file(other, model_));
  EXPECT_FALSE(same_file(dir_.path() / "missing.gguf", model_));
  // A missing path is not even the same as itself, because stat fails and there is no existing
  // file to compare.
  EXPECT_FALSE(same_file(dir_.path() / "missing.gguf", dir_.path() / "missing.gguf"));
}

TEST_F(FileCopy, CopyOntoItselfLeavesTheFileIntact) {
  for (const char* spelling : kOtherSpellings) {
    SCOPED_TRACE(spelling);
    ASSERT_TRUE(copy_replacing(spelling, model_).has_value());
    // Both directions are needed, since the danger lies in truncating whichever path is the
    // target.
    ASSERT_TRUE(copy_replacing(model_, spelling).has_value());
    EXPECT_EQ(read_file(model_), kModelBytes);
  }
}

TEST_F(FileCopy, CopiesByteForByteAndReplacesALongerFile) {
  const fs::path target = dir_.path() / "copy.gguf";
  ASSERT_TRUE(copy_replacing(model_, target).has_value());
  EXPECT_EQ(read_file(target), kModelBytes);

  const fs::path small = dir_.write("small.gguf", "GGUF small");
  // Ten bytes replace more than 70,000, so any part of the old file left behind would show.
  ASSERT_TRUE(copy_replacing(small, target).has_value());
  EXPECT_EQ(read_file(target), "GGUF small");
}

TEST_F(FileCopy, FailuresNameTheOperationAndCarryTheSystemText) {
  const auto missing = copy_replacing("missing.gguf", "copy.gguf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().chain_text(), "copy 'missing.gguf' to 'copy.gguf': No such file or directory");

  fs::create_directory(dir_.path() / "folder");
  const auto onto_directory = write_whole_file("folder", "text");
  ASSERT_FALSE(onto_directory.has_value());
  EXPECT_EQ(onto_directory.error().chain_text(), "write 'folder': Is a directory");

  // link.gguf leads to a regular file, so using it as a directory fails in open with ENOTDIR.
  const auto under_file = write_whole_file("link.gguf/Modelfile", "text");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().chain_text(), "write 'link.gguf/Modelfile': Not a directory");
}

TEST_F(FileCopy, WriteWholeFileCreatesAndReplaces) {
  ASSERT_TRUE(write_whole_file("notes.txt", "a longer first text\n").has_value());
  EXPECT_EQ(read_file("notes.txt"), "a longer first text\n");
  // The second text is shorter than the first, so this passes only if the old tail is gone.
  ASSERT_TRUE(write_whole_file("notes.txt", "short").has_value());
  EXPECT_EQ(read_file("notes.txt"), "short");
  // With no bytes the write loop never runs; opening the file is what creates it.
  ASSERT_TRUE(write_whole_file("empty.txt", "").has_value());
  EXPECT_TRUE(fs::exists("empty.txt"));
  EXPECT_EQ(fs::file_size("empty.txt"), 0u);
}

}  // namespace
}  // namespace quenrith::platform
