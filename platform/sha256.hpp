// SHA-256 of a byte string, as 64 lowercase hexadecimal characters (the result cache's key).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenrith::platform {

// Absent only when the digest library cannot run (it could not allocate its context).
std::optional<std::string> sha256_hex(std::string_view bytes);

}  // namespace quenrith::platform
