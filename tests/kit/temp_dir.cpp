/*
 * Creates a uniquely named directory, fills it with files and deletes the whole tree at the end.
 * Scripts go through the same `write` as plain files and are then made executable.
 */
#include "tests/kit/temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace quenrith::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quenrith-test-XXXXXX").string();
  // `mkdtemp` replaces the X's in place, so `pattern` holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code `remove_all` reports a failed removal without throwing a filesystem error
  // out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative, std::string_view contents) const {
  const std::filesystem::path full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  // The temporary stream closes at the end of this statement, so the contents are flushed before
  // the path is returned.
  std::ofstream(full, std::ios::binary).write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return full;
}

std::filesystem::path TempDir::write_script(const std::filesystem::path& name, std::string_view body) const {
  const std::filesystem::path full =
      write(name, "#!/bin/sh\nPATH=/usr/local/bin:/usr/bin:/bin\n" + std::string(body) + "\n");
  ::chmod(full.c_str(), 0755);
  return full;
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace quenrith::testing
