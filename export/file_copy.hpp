// Writing the bundle's files: a copy that never truncates its own source, and whole-file writes.
//
// Failures are Errors whose message names the operation and the path and whose cause is the
// operating system's description of the failure (such as "Permission denied"). Paths in
// messages are in their display form. Safe from any thread; nothing is locked, so two writers
// of one file race as they would in a shell.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace quenrith::exporter {

// Do `a` and `b` name one existing file, however they are spelled (relative or absolute,
// through symbolic links, as hard links)? Compared by device and inode; false when either
// cannot be examined.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Copies the bytes of `source` to `target`, replacing a file of that name. When both already
// name the same file nothing is written, since opening the target for writing would truncate
// the source.
core::Result<void> copy_replacing(const std::filesystem::path& source, const std::filesystem::path& target);

// Writes `contents` as the whole of `target`, created with permission bits 0666 before the
// umask or replaced.
core::Result<void> write_whole_file(const std::filesystem::path& target, std::string_view contents);

}  // namespace quenrith::exporter
