// What a quantised copy in the cache was when llama-quantize finished writing it, kept beside it
// as "{type}.manifest.json": its identity on disk (device, inode, size, modification time), the
// digest of its first mebibyte (the GGUF header and metadata, where a copy of another model or of
// another type would differ) and the digest of the whole file.
//
// A copy is trusted only when it is a regular file, not reached through a symbolic link, whose
// identity and header still match its manifest: a copy truncated by a full disk, replaced by
// another file, rewritten, or linked to one, is not handed out. That check is cheap and runs
// before every use; the whole digest, which reads every byte (seconds for a copy of gigabytes),
// is checked before a copy is written out as the answer, where damage anywhere in it matters. The
// manifest is written atomically after the copy is in place, so a copy without one (a writer
// killed between the two) is simply made again; so is a copy whose manifest comes from before
// the whole digest was kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quenrith::optimizer {

// How many bytes from the start of a copy its manifest covers.
inline constexpr std::size_t kManifestHeadBytes = 1u << 20;

// The manifest's file for a copy: "{type}.manifest.json" beside "{type}.gguf".
std::filesystem::path manifest_path(const std::filesystem::path& copy);

struct CopyFingerprint {
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t modified_ns = 0;  // since the epoch
  std::string head_sha256;
  std::string sha256;  // of the whole file; empty when not read
};

enum class CopyCheckDepth {
  Identity,  // identity and head: before every use
  Whole,     // and every byte's digest: before the copy goes out as the answer
};

// The fingerprint of the regular file at `file`, never through a link at its name; the whole
// digest only at `CopyCheckDepth::Whole`.
core::Result<CopyFingerprint> fingerprint_copy(const std::filesystem::path& file, CopyCheckDepth depth);

// Writes the manifest of `copy` (atomically). Errors: the manifest not writable.
core::Result<void> record_copy_manifest(const std::filesystem::path& copy, const CopyFingerprint& fingerprint);

enum class CopyState { Missing, Trusted, Untrusted };

struct CopyCheck {
  CopyState state = CopyState::Missing;
  std::string problem;  // why an untrusted copy is not trusted ("is 1000 bytes, not the 5919744 written")
};

// Checks the copy at `copy` against its manifest, never following a link at its name.
CopyCheck check_copy(const std::filesystem::path& copy, CopyCheckDepth depth = CopyCheckDepth::Identity);

// Removes a copy and its manifest (a link at the copy's name is removed, not its target).
void remove_copy(const std::filesystem::path& copy);

// Moves the file a tool finished writing at `partial` to `copy`, and writes its manifest. The
// manifest describes the file before it takes the copy's name; written after the rename, a copy
// whose writer died between the two has none and is made again. On failure neither file is left.
// Errors: "read back the {what}", "rename into '{copy}'" or "record the {what}", over the cause.
core::Result<void> install_copy(const std::filesystem::path& partial, const std::filesystem::path& copy,
                                std::string_view what);

}  // namespace quenrith::optimizer
