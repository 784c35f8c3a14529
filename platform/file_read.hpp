// Reading files: opening a regular file, mapping it whole, reading its start or all of it.
//
// Every path is opened read-only, close-on-exec and without blocking, so a FIFO planted where a
// file is expected never stalls the caller, and only a regular file is accepted: a directory
// fails with the system's "Is a directory", any other kind (FIFO, device, socket) with
// "not a regular file". A reader of files that this system itself writes in a shared place can
// refuse a symbolic link as the path's last component (the system's "Too many levels of
// symbolic links"), so a link planted under a known name cannot make it read another file. Other failures carry the operating system's text alone (os_error.hpp);
// callers add the path and the operation. Nothing is shared between calls; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/error.hpp"
#include "platform/file_descriptor.hpp"

namespace quenrith::platform {

// A regular file open for reading, with its size when it was opened.
struct ReadableFile {
  FileDescriptor fd;
  std::uint64_t size = 0;
};

enum class FinalLink { Follow, Refuse };

core::Result<ReadableFile> open_for_reading(const std::filesystem::path& path, FinalLink link = FinalLink::Follow);

// A read-only private mapping of a whole regular file, unmapped on destruction. An empty file
// has no mapping and no bytes. A file that another process truncates while it is mapped can
// still end the process with SIGBUS; the files mapped here are not expected to change under
// the reader. Move-only.
class MappedFile {
 public:
  static core::Result<MappedFile> open(const std::filesystem::path& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(data_), size_}; }

 private:
  MappedFile() = default;

  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// The first `count` bytes of the file, fewer when it is shorter.
core::Result<std::string> read_file_start(const std::filesystem::path& path, std::size_t count,
                                          FinalLink link = FinalLink::Follow);

// The whole file, which must hold at most `max_bytes`; a larger one (or one that grows past the
// bound while it is read) fails with "larger than {max_bytes} bytes".
core::Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes,
                                          FinalLink link = FinalLink::Follow);

}  // namespace quenrith::platform
