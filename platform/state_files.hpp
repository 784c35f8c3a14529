// The files this system keeps between calls, under the user's home: {home}/.brimlow/cache holds
// the result and measurement caches, the machine record and the quantised copies.
//
// The home is HOME when set and not empty, else the user's login directory from the password
// database. Every kept file is read and written the same way: a read takes only a regular file
// reached without a symbolic link in its last component (a link planted there could pass any
// file off as ours), never blocks on a FIFO, and refuses anything over its size limit; a write
// creates the folders and replaces the file atomically (a temporary file beside it, then a
// rename), so a reader sees the old file or the new one, never a partial one. Nothing read is
// trusted beyond that: each caller validates what it parsed. Safe from any thread that does not
// modify the environment concurrently.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_writer.hpp"

namespace quenrith::platform {

// HOME when set and not empty, else the password database's login directory of this user;
// absent when neither gives a non-empty path.
std::optional<std::filesystem::path> home_directory();

// {home}/.brimlow/cache; absent without a home directory.
std::optional<std::filesystem::path> cache_directory();

// The file's text, within `max_bytes`. Errors: the file missing, not regular, reached through a
// link, too large or unreadable.
core::Result<std::string> read_kept_file(const std::filesystem::path& file, std::size_t max_bytes);

// The file's JSON document (a repeated key is a failure); absent on any failure.
std::optional<core::JsonValue> read_kept_json(const std::filesystem::path& file, std::size_t max_bytes);

// Errors: "{folder}: {system error}" when the folder cannot be made, or the write's failure.
core::Result<void> write_kept_file(const std::filesystem::path& file, std::string_view contents);

// The value as compact JSON, written as `write_kept_file` does.
core::Result<void> write_kept_json(const std::filesystem::path& file, const core::JsonValue& value);

}  // namespace quenrith::platform
