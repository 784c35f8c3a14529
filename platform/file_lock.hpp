// FileLock: an advisory lock on a file, held for as long as the object lives, so that two calls
// (in one process or in two) doing the same work take turns.
//
// The lock is flock(2)'s exclusive lock on a file created for the purpose (never followed
// through a symbolic link). The kernel drops it when its holder ends, however it ends, so a
// killed call never leaves a lock behind. Waiting polls rather than blocks, so that a stop
// request (stop.hpp) ends the wait at once. Move-only; not shared between threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "core/error.hpp"
#include "platform/file_descriptor.hpp"

namespace quenrith::platform {

class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(FileDescriptor fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.open(); }

 private:
  FileDescriptor fd_;  // closing it releases the lock
};

// Locks `file`, creating it and its folder as needed. When another holder has it, calls
// `on_wait` once and waits, checking every `poll` for the lock and for a stop request. Errors:
// "{file}: {system text}" when the file cannot be opened or locked; "interrupted" when stopped
// while waiting.
core::Result<FileLock> lock_file(const std::filesystem::path& file, const std::function<void()>& on_wait,
                                 std::chrono::milliseconds poll = std::chrono::milliseconds(100));

}  // namespace quenrith::platform
