// FileDescriptor: an owned operating-system file descriptor, closed when destroyed.
//
// Move-only; a moved-from or default-constructed descriptor holds nothing (-1). Closing ignores
// the result: the descriptors held this way are read ends, pipes and files already written out,
// whose close reports nothing a caller could act on. Not shared between threads.
#pragma once

#include <unistd.h>

#include <utility>

namespace quenrith::platform {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace quenrith::platform
