#include "optimizer/measurement/copies/copy_manifest.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "core/record_json.hpp"
#include "platform/file_read.hpp"
#include "platform/sha256.hpp"
#include "platform/state_files.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxManifestBytes = 4096;

}  // namespace

core::Result<CopyFingerprint> fingerprint_copy(const fs::path& file) {
  auto opened = platform::open_for_reading(file, platform::FinalLink::Refuse);
  if (!opened) return core::fail(opened.error());
  const std::uint64_t size = opened->size;
  opened->fd.reset();
  auto head = platform::read_file_start(file, kManifestHeadBytes, platform::FinalLink::Refuse);
  if (!head) return core::fail(head.error());
  auto digest = platform::sha256_hex(*head);
  if (!digest) return core::fail("could not compute a digest");
  return CopyFingerprint{size, std::move(*digest)};
}

fs::path manifest_path(const fs::path& copy) {
  return copy.parent_path() / (copy.stem().string() + ".manifest.json");
}

core::Result<void> record_copy_manifest(const fs::path& copy, const CopyFingerprint& fingerprint) {
  core::JsonValue value = core::JsonValue::object();
  value["size"] = fingerprint.size;
  value["head_bytes"] = static_cast<std::uint64_t>(kManifestHeadBytes);
  value["head_sha256"] = fingerprint.head_sha256;
  return platform::write_kept_json(manifest_path(copy), value);
}

CopyCheck check_copy(const fs::path& copy) {
  struct stat status {};
  if (::lstat(copy.c_str(), &status) != 0) return {};
  const auto untrusted = [](std::string problem) { return CopyCheck{CopyState::Untrusted, std::move(problem)}; };
  if (S_ISLNK(status.st_mode)) return untrusted("is a symbolic link");
  if (!S_ISREG(status.st_mode)) return untrusted("is not a regular file");

  const auto json = platform::read_kept_json(manifest_path(copy), kMaxManifestBytes);
  if (!json || !json->is_object()) return untrusted("has no record of the copy llama-quantize wrote");
  core::RecordReader read(*json);
  const std::uint64_t size = read.u64("size");
  const std::uint64_t head_bytes = read.u64("head_bytes");
  const std::string head = read.text("head_sha256");
  if (read.error() || head_bytes != kManifestHeadBytes) {
    return untrusted("has no record of the copy llama-quantize wrote");
  }
  const auto found = fingerprint_copy(copy);
  if (!found) return untrusted(fmt::format("cannot be read ({})", found.error().message()));
  if (found->size != size) return untrusted(fmt::format("is {} bytes, not the {} written", found->size, size));
  if (found->head_sha256 != head) return untrusted("has another header than the copy written");
  return {CopyState::Trusted, {}};
}

void remove_copy(const fs::path& copy) {
  std::error_code ignored;
  // fs::remove removes a link itself, never what it points to.
  fs::remove(copy, ignored);
  fs::remove(manifest_path(copy), ignored);
}

}  // namespace quenrith::optimizer
