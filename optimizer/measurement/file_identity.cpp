/*
 * Joins a file's stat figures and the digest of its head into one colon-separated string, or gives
 * nothing when the stat, the read or the digest fails.
 */
#include "optimizer/measurement/file_identity.hpp"

#include <sys/stat.h>

#include <cstdint>

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "platform/sha256.hpp"

namespace quenrith::optimizer {
namespace {

constexpr std::size_t kIdentityHeadBytes = 1 << 20;

}  // namespace

std::optional<std::string> file_identity(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  // stat above follows a symbolic link; refusing the final link here is what turns one away.
  auto head = platform::read_file_start(file, kIdentityHeadBytes, platform::FinalLink::Refuse);
  if (!head) return std::nullopt;
  const auto digest = platform::sha256_hex(*head);
  if (!digest) return std::nullopt;
  return fmt::format("{}:{}:{}:{}.{:09}:{}", static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtim.tv_sec), static_cast<std::int64_t>(info.st_mtim.tv_nsec),
                     *digest);
}

}  // namespace quenrith::optimizer
