// What a quantised copy in the cache was when llama-quantize finished writing it: its size and
// the digest of its first mebibyte (the GGUF header and metadata, where a copy of another model
// or of another type would differ), kept beside it as "{type}.manifest.json".
//
// A copy is trusted only when it is a regular file, not reached through a symbolic link, whose
// size and header still match its manifest: a copy truncated by a full disk, replaced by another
// file, or linked to one, is not handed out. The manifest is written atomically after the copy
// is in place, so a copy without one (a writer killed between the two) is simply made again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace quenrith::optimizer {

// How many bytes from the start of a copy its manifest covers.
inline constexpr std::size_t kManifestHeadBytes = 1u << 20;

// The manifest's file for a copy: "{type}.manifest.json" beside "{type}.gguf".
std::filesystem::path manifest_path(const std::filesystem::path& copy);

struct CopyFingerprint {
  std::uint64_t size = 0;
  std::string head_sha256;
};

// The size and head digest of the regular file at `file`, never through a link at its name.
core::Result<CopyFingerprint> fingerprint_copy(const std::filesystem::path& file);

// Writes the manifest of `copy` (atomically). Errors: the manifest not writable.
core::Result<void> record_copy_manifest(const std::filesystem::path& copy, const CopyFingerprint& fingerprint);

enum class CopyState { Missing, Trusted, Untrusted };

struct CopyCheck {
  CopyState state = CopyState::Missing;
  std::string problem;  // why an untrusted copy is not trusted ("is 1000 bytes, not the 5919744 written")
};

// Checks the copy at `copy` against its manifest, never following a link at its name.
CopyCheck check_copy(const std::filesystem::path& copy);

// Removes a copy and its manifest (a link at the copy's name is removed, not its target).
void remove_copy(const std::filesystem::path& copy);

}  // namespace quenrith::optimizer
