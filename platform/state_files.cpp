/*
 * Finds the user's home and the cache folder below it, and reads and writes the files kept there.
 * The JSON functions are layers over the text ones, so both get the same link refusal, size limit
 * and atomic replacement. A JSON read turns every failure into an absent value, while text reads
 * and both writes carry an error.
 */
#include "platform/state_files.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/record_json.hpp"
#include "core/utf8.hpp"
#include "platform/file_read.hpp"
#include "platform/file_write.hpp"

namespace quenrith::platform {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> password_home() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system has no suggestion; 512 is then just a starting size.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 512);
  passwd entry{};
  passwd* found = nullptr;
  int status = 0;
  // The suggestion is only a hint; a longer entry asks for a larger buffer.
  while ((status = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    // Doubling from 512 reaches 1,048,576 after eleven steps; ERANGE at that size ends the loop
    // and counts as a failure below.
    buffer.resize(buffer.size() * 2);
  }
  // A user without an entry shows as status 0 with a null `found`, so both must be tested.
  if (status != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

}  // namespace

std::optional<fs::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return fs::path(home);
  return password_home();
}

std::optional<fs::path> cache_directory() {
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home / ".brimlow" / "cache";
}

core::Result<std::string> read_kept_file(const fs::path& file, std::size_t max_bytes) {
  return read_whole_file(file, max_bytes, FinalLink::Refuse);
}

std::optional<core::JsonValue> read_kept_json(const fs::path& file, std::size_t max_bytes) {
  const auto text = read_kept_file(file, max_bytes);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  auto json = core::parse_json(*text);
  if (!json) return std::nullopt;
  return *json;
}

core::Result<void> write_kept_file(const fs::path& file, std::string_view contents) {
  std::error_code failure;
  fs::create_directories(file.parent_path(), failure);
  // The error code decides, not the return value, which is also false when the folder already
  // exists.
  if (failure) {
    return core::fail(core::Error(fmt::format("{}: {}", core::display_path(file.parent_path()), failure.message())));
  }
  return replace_file_atomically(file, contents);
}

core::Result<void> write_kept_json(const fs::path& file, const core::JsonValue& value) {
  return write_kept_file(file, core::write_json(value, core::JsonLayout::Compact));
}

}  // namespace quenrith::platform
