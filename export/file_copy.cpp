/*
 * Copies and writes whole files, reporting each failure as the system's error text wrapped in the
 * operation and its paths. `copy_replacing` asks `same_file` before it touches the target, and
 * `write_whole_file` works directly on a file descriptor so that it sees errors from every stage,
 * the close included.
 */
#include "export/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/records.hpp"

namespace quenrith::exporter {
namespace {

namespace fs = std::filesystem;

std::string os_text(int error_number) { return std::generic_category().message(error_number); }

core::Error io_failure(std::string what, int error_number) {
  return core::Error(os_text(error_number)).context(std::move(what));
}

}  // namespace

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat first {};
  struct stat second {};
  // `stat` follows symbolic links. A target that does not exist yet fails here and counts as
  // different, so the copy goes ahead.
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

core::Result<void> copy_replacing(const fs::path& source, const fs::path& target) {
  if (same_file(source, target)) return {};
  std::error_code error;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
  if (error) {
    return core::fail(core::Error(error.message())
                          .context(fmt::format("copy '{}' to '{}'", core::display_path(source),
                                               core::display_path(target))));
  }
  return {};
}

core::Result<void> write_whole_file(const fs::path& target, std::string_view contents) {
  const std::string what = fmt::format("write '{}'", core::display_path(target));
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return core::fail(io_failure(what, errno));
  while (!contents.empty()) {
    // `write` may accept fewer bytes than offered; the loop drops what was taken and offers the
    // rest.
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      // A signal interrupted the call before any byte was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      // Saved first because `close` may overwrite `errno`.
      const int error_number = errno;
      ::close(fd);
      return core::fail(io_failure(what, error_number));
    }
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  // A delayed write error (a full disk on a network file system) shows up only here.
  if (::close(fd) != 0 && errno != EINTR) return core::fail(io_failure(what, errno));
  return {};
}

}  // namespace quenrith::exporter
