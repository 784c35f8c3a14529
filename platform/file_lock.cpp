/*
 * Takes an exclusive lock by trying flock without blocking until it succeeds, fails or a stop is
 * requested. The open descriptor carries the lock and moves into the returned FileLock; on an
 * error it is closed on return.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/records.hpp"
#include "platform/os_error.hpp"
#include "platform/stop.hpp"

namespace quenrith::platform {
namespace {

namespace fs = std::filesystem;

core::Error lock_error(const fs::path& file, int error_number) {
  return core::Error(fmt::format("{}: {}", core::display_path(file), os_error(error_number).message()));
}

}  // namespace

core::Result<FileLock> lock_file(const fs::path& file, const std::function<void()>& on_wait,
                                 std::chrono::milliseconds poll) {
  std::error_code failure;
  fs::create_directories(file.parent_path(), failure);
  if (failure) return core::fail(lock_error(file.parent_path(), failure.value()));
  // O_CLOEXEC keeps the descriptor out of programs started by exec, which could otherwise hold the
  // lock after this object is gone.
  FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.open()) return core::fail(lock_error(file, errno));
  bool told = false;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // A signal is no failure and no sign of another holder, so the next try follows at once.
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return core::fail(lock_error(file, errno));
    if (!told && on_wait) on_wait();
    told = true;
    if (stop_requested()) return interrupted();
    std::this_thread::sleep_for(poll);
  }
  return FileLock(std::move(fd));
}

}  // namespace quenrith::platform
