// SHA-256 of a byte string, as 64 lowercase hexadecimal characters (the result cache's key).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_read.hpp"

namespace quenrith::platform {

// Absent only when the digest library cannot run (it could not allocate its context).
std::optional<std::string> sha256_hex(std::string_view bytes);

// The digest of a file's whole content, read in pieces; absent when it cannot be read (or is a
// symbolic link at `link` Refuse).
std::optional<std::string> sha256_file_hex(const std::filesystem::path& file, FinalLink link = FinalLink::Follow);

}  // namespace quenrith::platform
