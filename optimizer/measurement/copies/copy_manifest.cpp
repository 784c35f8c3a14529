/*
 * Ties a copy made by llama-quantize to a small JSON record beside it, so that a later run can
 * tell whether the file is still the one written. Installing takes the fingerprint of the partial
 * file, renames it into place and then writes the record; checking takes a new fingerprint and
 * compares it with that record. The file system's identity of the file counts as well as its
 * bytes, so a duplicate with equal content does not pass.
 */
#include "optimizer/measurement/copies/copy_manifest.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "core/record_json.hpp"
#include "platform/file_read.hpp"
#include "platform/os_error.hpp"
#include "platform/sha256.hpp"
#include "platform/state_files.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;

// The bound for reading a record. Five integers of at most 20 digits, two digests of 64 characters
// and the key names come to well under 1 KiB.
constexpr std::size_t kMaxManifestBytes = 4096;

// Nanoseconds since the epoch: 2 s and 5 ns give 2,000,000,005. A time before the epoch becomes 0,
// as the cast to unsigned would turn it into a huge number.
std::uint64_t modified_ns(const struct stat& status) {
  if (status.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(status.st_mtim.tv_nsec);
}

}  // namespace

core::Result<CopyFingerprint> fingerprint_copy(const fs::path& file, CopyCheckDepth depth) {
  auto opened = platform::open_for_reading(file, platform::FinalLink::Refuse);
  if (!opened) return core::fail(opened.error());
  struct stat status {};
  if (::fstat(opened->fd.get(), &status) != 0) return core::fail(platform::os_error(errno));
  opened->fd.reset();
  CopyFingerprint found{.size = static_cast<std::uint64_t>(status.st_size),
                        .device = static_cast<std::uint64_t>(status.st_dev),
                        .inode = static_cast<std::uint64_t>(status.st_ino),
                        .modified_ns = modified_ns(status),
                        .head_sha256 = {},
                        .sha256 = {}};
  auto head = platform::read_file_start(file, kManifestHeadBytes, platform::FinalLink::Refuse);
  if (!head) return core::fail(head.error());
  auto head_digest = platform::sha256_hex(*head);
  if (!head_digest) return core::fail("could not compute a digest");
  found.head_sha256 = std::move(*head_digest);
  // Only this depth reads every byte, which is slow for a large model; otherwise `sha256` stays
  // empty.
  if (depth == CopyCheckDepth::Whole) {
    auto digest = platform::sha256_file_hex(file, platform::FinalLink::Refuse);
    if (!digest) return core::fail("could not read it whole for its digest");
    found.sha256 = std::move(*digest);
  }
  return found;
}

fs::path manifest_path(const fs::path& copy) {
  // Only the last extension is replaced: "m.Q4_0.gguf" gives "m.Q4_0.manifest.json". Copies in one
  // directory that differ only in extension would share a record.
  return copy.parent_path() / (copy.stem().string() + ".manifest.json");
}

core::Result<void> record_copy_manifest(const fs::path& copy, const CopyFingerprint& fingerprint) {
  core::JsonValue value = core::JsonValue::object();
  value["size"] = fingerprint.size;
  value["device"] = fingerprint.device;
  value["inode"] = fingerprint.inode;
  value["modified_ns"] = fingerprint.modified_ns;
  value["head_bytes"] = static_cast<std::uint64_t>(kManifestHeadBytes);
  value["head_sha256"] = fingerprint.head_sha256;
  value["sha256"] = fingerprint.sha256;
  return platform::write_kept_json(manifest_path(copy), value);
}

CopyCheck check_copy(const fs::path& copy, CopyCheckDepth depth) {
  struct stat status {};
  // lstat looks at a link itself, so the link test below can see one; stat would follow it. Any
  // failure here returns the default CopyCheck.
  if (::lstat(copy.c_str(), &status) != 0) return {};
  const auto untrusted = [](std::string problem) { return CopyCheck{CopyState::Untrusted, std::move(problem)}; };
  if (S_ISLNK(status.st_mode)) return untrusted("is a symbolic link");
  if (!S_ISREG(status.st_mode)) return untrusted("is not a regular file");

  const auto json = platform::read_kept_json(manifest_path(copy), kMaxManifestBytes);
  if (!json || !json->is_object()) return untrusted("has no record of the copy llama-quantize wrote");
  core::RecordReader read(*json);
  CopyFingerprint written;
  written.size = read.u64("size");
  written.device = read.u64("device");
  written.inode = read.u64("inode");
  written.modified_ns = read.u64("modified_ns");
  const std::uint64_t head_bytes = read.u64("head_bytes");
  written.head_sha256 = read.text("head_sha256");
  written.sha256 = read.text("sha256");
  // Head digests compare only when taken over the same length. A fingerprint taken without the
  // whole digest leaves `sha256` empty, so a record of it is refused at either depth.
  if (read.error() || head_bytes != kManifestHeadBytes || written.sha256.size() != 64) {
    return untrusted("has no record of the copy llama-quantize wrote");
  }
  const auto found = fingerprint_copy(copy, depth);
  if (!found) return untrusted(fmt::format("cannot be read ({})", found.error().message()));
  if (found->size != written.size) return untrusted(fmt::format("is {} bytes, not the {} written", found->size, written.size));
  // Copying the file or restoring it from a backup gives it a new inode, so it is refused even
  // with the same bytes.
  if (found->device != written.device || found->inode != written.inode) {
    return untrusted("is another file than the copy written");
  }
  if (found->head_sha256 != written.head_sha256) return untrusted("has another header than the copy written");
  if (found->modified_ns != written.modified_ns) return untrusted("was modified after it was written");
  if (depth == CopyCheckDepth::Whole && found->sha256 != written.sha256) {
    return untrusted("has other bytes than the copy written");
  }
  return {CopyState::Trusted, {}};
}

void remove_copy(const fs::path& copy) {
  std::error_code ignored;
  // fs::remove removes a link itself, never what it points to.
  fs::remove(copy, ignored);
  fs::remove(manifest_path(copy), ignored);
}

core::Result<void> install_copy(const fs::path& partial, const fs::path& copy, std::string_view what) {
  std::error_code failure;
  const auto manifest = fingerprint_copy(partial, CopyCheckDepth::Whole);
  if (!manifest) {
    fs::remove(partial, failure);
    return core::fail(manifest.error().context(fmt::format("read back the {}", what)));
  }
  // A rename keeps inode, size and modification time, so the fingerprint taken from `partial`
  // still describes `copy`. Both paths must be on one file system.
  fs::rename(partial, copy, failure);
  if (failure) {
    fs::remove(partial, failure);
    return core::fail(core::Error(failure.message()).context(fmt::format("rename into '{}'", core::display_path(copy))));
  }
  if (auto recorded = record_copy_manifest(copy, *manifest); !recorded) {
    // Without its record, check_copy would refuse the copy anyway.
    remove_copy(copy);
    return core::fail(recorded.error().context(fmt::format("record the {}", what)));
  }
  return {};
}

}  // namespace quenrith::optimizer
