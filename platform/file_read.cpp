#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace quenrith::platform {
namespace {

// Reads until end of file or until `limit` bytes are in.
core::Result<std::string> read_up_to(const FileDescriptor& fd, std::size_t limit) {
  std::string bytes;
  char chunk[4096];
  while (bytes.size() < limit) {
    const ssize_t count = ::read(fd.get(), chunk, std::min(sizeof chunk, limit - bytes.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return core::fail(os_error(errno));
    if (count == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(count));
  }
  return bytes;
}

}  // namespace

core::Result<ReadableFile> open_for_reading(const std::filesystem::path& path, FinalLink link) {
  const int no_follow = link == FinalLink::Refuse ? O_NOFOLLOW : 0;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | no_follow));
  if (!fd.open()) return core::fail(os_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return core::fail(os_error(errno));
  // A directory opens read-only without complaint; it is no more a file to read than a
  // missing path.
  if (S_ISDIR(info.st_mode)) return core::fail(os_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return core::fail("not a regular file");
  return ReadableFile{std::move(fd), info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0};
}

core::Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  auto file = open_for_reading(path);
  if (!file) return core::fail(file.error());
  MappedFile mapped;
  // mmap rejects a zero length; an empty file needs no mapping. The mapping outlives the
  // descriptor, which closes on return.
  if (file->size > 0) {
    const auto size = static_cast<std::size_t>(file->size);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file->fd.get(), 0);
    if (data == MAP_FAILED) return core::fail(os_error(errno));
    mapped.data_ = data;
    mapped.size_ = size;
  }
  return mapped;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

core::Result<std::string> read_file_start(const std::filesystem::path& path, std::size_t count, FinalLink link) {
  auto file = open_for_reading(path, link);
  if (!file) return core::fail(file.error());
  return read_up_to(file->fd, count);
}

core::Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes,
                                          FinalLink link) {
  const auto too_large = [max_bytes] { return core::fail(fmt::format("larger than {} bytes", max_bytes)); };
  auto file = open_for_reading(path, link);
  if (!file) return core::fail(file.error());
  if (file->size > max_bytes) return too_large();
  // One byte beyond the bound tells a file that grew from one that fits exactly.
  auto bytes = read_up_to(file->fd, max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes);
  if (bytes && bytes->size() > max_bytes) return too_large();
  return bytes;
}

}  // namespace quenrith::platform
