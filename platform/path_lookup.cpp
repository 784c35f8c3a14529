#include "platform/path_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quenrith::platform {
namespace {

bool is_executable_file(const std::filesystem::path& candidate) {
  struct stat info {};
  if (::stat(candidate.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path_variable = std::getenv("PATH");
  if (path_variable == nullptr) return std::nullopt;

  std::string_view remaining = path_variable;
  while (true) {
    const std::size_t colon = remaining.find(':');
    const std::string_view entry = remaining.substr(0, colon);
    // An empty entry yields the bare name, which the file system resolves in the current
    // directory.
    const std::filesystem::path candidate = std::filesystem::path(entry) / name;
    if (is_executable_file(candidate)) {
      // A full path, so the caller can start it wherever the working directory is later.
      if (candidate.is_absolute()) return candidate;
      std::error_code error;
      const std::filesystem::path cwd = std::filesystem::current_path(error);
      return error ? candidate : cwd / candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    remaining.remove_prefix(colon + 1);
  }
}

}  // namespace quenrith::platform
