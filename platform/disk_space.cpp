/*
 * Asks statvfs how much room is left on a directory's file system.
 */
#include "platform/disk_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace quenrith::platform {

core::Result<std::uint64_t> free_bytes(const std::filesystem::path& directory) {
  struct statvfs info {};
  if (::statvfs(directory.c_str(), &info) != 0) return core::fail(os_error(errno));
  // f_bavail counts blocks of f_frsize bytes; widening both factors keeps the product in 64 bits.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

}  // namespace quenrith::platform
