// Free space on the file system that holds a directory.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.hpp"

namespace quenrith::platform {

// Bytes an unprivileged process may still write there. Error: the system's text.
core::Result<std::uint64_t> free_bytes(const std::filesystem::path& directory);

}  // namespace quenrith::platform
