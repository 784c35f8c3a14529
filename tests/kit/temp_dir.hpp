// A scratch directory for a test or benchmark, removed with its contents when destroyed, and
// reading a file whole. Test-only. Not safe to share across threads while files are written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quenrith::testing {

// A fresh directory under the system's temporary directory. Creation failure aborts: a test
// without its scratch space cannot say anything meaningful.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `contents` to `relative`, creating parent directories; returns the full path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view contents) const;

  // An executable POSIX shell script named `name` whose body follows the interpreter line. The
  // body finds the usual system tools itself, so tests may set PATH to this directory alone.
  std::filesystem::path write_script(const std::filesystem::path& name, std::string_view body) const;

 private:
  std::filesystem::path path_;
};

// The whole contents of `file`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& file);

}  // namespace quenrith::testing
