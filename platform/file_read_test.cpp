/*
 * Runs the three ways of reading a path through one table, so that each must give the same bytes
 * and the same error text for the same input. The remaining tests cover what differs between
 * calls: the handling of a final symbolic link, the count and the size bound. Files are made in a
 * temporary directory that belongs to the fixture.
 */
#include "platform/file_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "tests/kit/temp_dir.hpp"

namespace quenrith::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each way of reading a path, reduced to the bytes it yields.
struct Reader {
  const char* name;
  std::function<core::Result<std::string>(const fs::path&)> read;
};

// The limit of 1 << 20 (1,048,576) bytes is far above the largest file used with this table, so
// neither the start reader nor the whole reader cuts or rejects it.
const Reader kReaders[] = {
    {"mapping",
     [](const fs::path& path) -> core::Result<std::string> {
       auto file = MappedFile::open(path);
       if (!file) return core::fail(file.error());
       // The bytes are copied out because the mapping ends when `file` goes out of scope. An empty
       // file gives an empty span and so an empty string.
       return std::string(file->bytes().begin(), file->bytes().end());
     }},
    {"start", [](const fs::path& path) { return read_file_start(path, 1 << 20); }},
    {"whole", [](const fs::path& path) { return read_whole_file(path, 1 << 20); }},
};

class FileRead : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FileRead, EveryReaderYieldsTheBytesOfARegularFile) {
  // The explicit length 7 keeps the NUL inside the string. With 10,000 filler bytes and the line
  // ending this makes 10,009 bytes, more than two of the 4096-byte chunks that read_up_to uses.
  const std::string binary = std::string("GGUF\0\x01\xff", 7) + std::string(10000, '\xAB') + "\r\n";
  // The empty case matters most to the mapping, which must succeed without calling mmap.
  const std::string cases[] = {binary, "", "x"};
  for (const Reader& reader : kReaders) {
    for (const std::string& contents : cases) {
      SCOPED_TRACE(std::string(reader.name) + " of " + std::to_string(contents.size()) + " bytes");
      const auto bytes = reader.read(dir_.write("file.bin", contents));
      ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
      EXPECT_EQ(*bytes, contents);
    }
  }
}

TEST_F(FileRead, AFinalSymbolicLinkIsFollowedUnlessRefused) {
  const fs::path target = dir_.write("target.json", "{}");
  const fs::path link = dir_.path() / "entry.json";
  fs::create_symlink(target, link);
  const auto followed = read_whole_file(link, 1 << 20);
  ASSERT_TRUE(followed.has_value()) << followed.error().message();
  EXPECT_EQ(*followed, "{}");
  const auto refused = read_whole_file(link, 1 << 20, FinalLink::Refuse);
  ASSERT_FALSE(refused.has_value());
  // O_NOFOLLOW makes open itself fail with ELOOP, and that text arrives unchanged.
  EXPECT_EQ(refused.error().message(), std::strerror(ELOOP));
  // Links in the directories above are the caller's business and still followed.
  fs::create_directory_symlink(dir_.path(), dir_.path() / "via");
  EXPECT_TRUE(read_whole_file(dir_.path() / "via" / "target.json", 1 << 20, FinalLink::Refuse).has_value());
}

// A FIFO opened for reading would wait for a writer; the reader must refuse it at once instead.
TEST_F(FileRead, EveryReaderRefusesWhatIsNotARegularFile) {
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The two missing paths fail in open. The others are rejected from the file type that fstat
  // reports: a directory with the system's text, the FIFO and the device with a fixed one.
  const std::pair<fs::path, std::string> cases[] = {
      {dir_.path() / "missing", "No such file or directory"},
      {dir_.path() / "missing" / "file", "No such file or directory"},
      {dir_.path(), "Is a directory"},
      {fifo, "not a regular file"},
      {"/dev/null", "not a regular file"},
  };
  for (const Reader& reader : kReaders) {
    for (const auto& [path, message] : cases) {
      SCOPED_TRACE(std::string(reader.name) + " of " + path.string());
      const auto bytes = reader.read(path);
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error().message(), message);
    }
  }
}

TEST_F(FileRead, TheStartStopsAtTheCountOrAtTheEnd) {
  const fs::path file = dir_.write("file.bin", "GGUF and more");
  EXPECT_EQ(read_file_start(file, 4), "GGUF");
  // A count of zero never enters the read loop, yet the file must still open. With 100, reading
  // ends at the end of the 13-byte file.
  EXPECT_EQ(read_file_start(file, 0), "");
  EXPECT_EQ(read_file_start(file, 100), "GGUF and more");
}

TEST_F(FileRead, AWholeFileOverTheBoundIsRefused) {
  const fs::path file = dir_.write("file.bin", std::string(100, 'a'));
  // A file of exactly 100 bytes passes: up to 101 bytes are asked for and only 100 come. With a
  // bound of 99 the recorded size already decides.
  EXPECT_EQ(read_whole_file(file, 100), std::string(100, 'a'));
  const auto over = read_whole_file(file, 99);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "larger than 99 bytes");
  // Files under /proc report no size: the bound is kept while reading.
  const auto proc = read_whole_file("/proc/self/status", 10);
  // The reported size 0 passes the first check, so up to 11 bytes are read, and the eleventh
  // proves that the bound of 10 is exceeded.
  ASSERT_FALSE(proc.has_value());
  EXPECT_EQ(proc.error().message(), "larger than 10 bytes");
  EXPECT_TRUE(read_whole_file("/proc/self/status", 1 << 20).has_value());
}

}  // namespace
}  // namespace quenrith::platform
