/*
 * Writes files in two ways: directly into the target, or into a temporary file in the target's
 * directory that is then renamed over it. The second way keeps the target untouched until its new
 * content is complete, and each failure after the temporary file exists unlinks it. Error numbers
 * are saved before any cleanup call, since close and unlink may overwrite errno. The direct
 * writers report the operation as context over the system's text, while the temporary-file
 * functions report one flat message with the path.
 */
#include "platform/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/records.hpp"
#include "platform/file_read.hpp"
#include "platform/os_error.hpp"

namespace quenrith::platform {
namespace {

namespace fs = std::filesystem;

core::Error io_failure(std::string what, int error_number) { return os_error(error_number).context(std::move(what)); }

core::Error path_error(const fs::path& path, int error_number) {
  return core::Error(fmt::format("{}: {}", core::display_path(path), os_error(error_number).message()));
}

// Writes all of `bytes`; returns the error number of a failed write, else 0.
int write_all(int fd, std::string_view bytes) {
  // A write may take only part of the bytes: if 3 of 10 are accepted, the next round offers the
  // remaining 7. An interrupted write is repeated with nothing removed.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Creates a file beside `file` under a fresh name; returns its descriptor and sets `temporary`.
core::Result<int> create_temporary_beside(const fs::path& file, fs::path& temporary) {
  std::random_device entropy;
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Two draws fill the upper and lower 32 bits of the tag, printed as 16 hexadecimal digits.
    // Only a name that already exists leads to another attempt; other errors end the search at
    // once.
    const std::uint64_t tag = (std::uint64_t{entropy()} << 32) | entropy();
    // The temporary file must share the target's directory, because rename cannot cross file
    // systems. A bare file name has an empty parent path, which gives a name in the current
    // directory.
    temporary = file.parent_path() / fmt::format(".{}.{}.{:016x}.tmp", file.filename().string(), ::getpid(), tag);
    // O_EXCL makes creation fail when the name exists, even as a symbolic link, so an existing
    // file is never opened here.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return core::fail(path_error(temporary, errno));
  }
  return core::fail(path_error(temporary, EEXIST));
}

}  // namespace

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat first {};
  struct stat second {};
  // stat follows symbolic links, so a link compares as the file it leads to.
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

core::Result<void> copy_replacing(const fs::path& source, const fs::path& target) {
  if (same_file(source, target)) return {};
  std::error_code error;
  // A target that does not exist yet also gets here, since same_file is false for it. The
  // error_code form reports failure without throwing a filesystem_error.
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
  // O_TRUNC empties the target before the first byte is written. Use replace_file_atomically where
  // the old content must survive a failed write.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return core::fail(io_failure(what, errno));
  if (const int error_number = write_all(fd, contents); error_number != 0) {
    ::close(fd);
    return core::fail(io_failure(what, error_number));
  }
  // A delayed write error (a full disk on a network file system) shows up only here.
  if (::close(fd) != 0 && errno != EINTR) return core::fail(io_failure(what, errno));
  return {};
}

core::Result<void> copy_atomically(const fs::path& source, const fs::path& target) {
  // The source is opened first, so a missing or unsuitable one fails before a temporary file is
  // created.
  auto input = open_for_reading(source);
  if (!input) return core::fail(core::Error(fmt::format("{}: {}", core::display_path(source), input.error().message())));
  fs::path temporary;
  const auto fd = create_temporary_beside(target, temporary);
  if (!fd) return core::fail(fd.error());
  // Only for failures while the descriptor is still open. After close has been called, the later
  // steps unlink the temporary file themselves, as closing again could hit a descriptor reused by
  // another thread.
  const auto give_up = [&](const fs::path& path, int error_number) {
    ::close(*fd);
    ::unlink(temporary.c_str());
    return core::fail(path_error(path, error_number));
  };
  // Copies 1 MiB at a time: a file of 2.5 MiB normally takes two full reads, one half-full read
  // and a last one that returns 0.
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t got = ::read(input->fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return give_up(source, errno);
    if (got == 0) break;
    if (const int error_number = write_all(*fd, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        error_number != 0) {
      return give_up(temporary, error_number);
    }
  }
  // A full disk may surface only when the data reaches it: flushed before the name is taken.
  if (::fsync(*fd) != 0 && errno != EINVAL) return give_up(temporary, errno);
  if (::close(*fd) != 0 && errno != EINTR) {
    const int close_errno = errno;
    ::unlink(temporary.c_str());
    return core::fail(path_error(temporary, close_errno));
  }
  // Until this call succeeds the target still has its old content.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int rename_errno = errno;
    ::unlink(temporary.c_str());
    return core::fail(path_error(target, rename_errno));
  }
  return {};
}

core::Result<fs::path> reserve_temporary_beside(const fs::path& file) {
  fs::path temporary;
  const auto fd = create_temporary_beside(file, temporary);
  if (!fd) return core::fail(fd.error());
  ::close(*fd);
  // The empty file stays in place to hold the name; from here the caller must rename or remove it.
  return temporary;
}

core::Result<void> replace_file_atomically(const fs::path& file, std::string_view contents) {
  fs::path temporary;
  const auto fd = create_temporary_beside(file, temporary);
  if (!fd) return core::fail(fd.error());

  const int write_errno = write_all(*fd, contents);
  const int close_status = ::close(*fd);
  // Read before unlink can change it; it has meaning only if close failed. When both calls failed,
  // the write error is reported, being the earlier one.
  const int close_errno = errno;
  if (write_errno != 0 || close_status != 0) {
    ::unlink(temporary.c_str());
    return core::fail(path_error(temporary, write_errno != 0 ? write_errno : close_errno));
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int rename_errno = errno;
    ::unlink(temporary.c_str());
    return core::fail(path_error(file, rename_errno));
  }
  return {};
}

}  // namespace quenrith::platform
