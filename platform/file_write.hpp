// Writing files: a copy that never truncates its own source, whole-file writes, and an atomic
// replacement through a temporary file.
//
// Failures are Errors that name the path (in its display form) and carry the operating
// system's description of the failure (such as "Permission denied"); each function's comment
// gives the shape. Safe from any thread; nothing is locked, so two writers of one file race as
// they would in a shell, except that `replace_file_atomically` readers never see a partial file.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace quenrith::platform {

// Do `a` and `b` name one existing file, however they are spelled (relative or absolute,
// through symbolic links, as hard links)? Compared by device and inode; false when either
// cannot be examined.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Copies the bytes of `source` to `target`, replacing a file of that name. When both already
// name the same file nothing is written, since opening the target for writing would truncate
// the source. Failure: "copy '{source}' to '{target}'" over the system's text.
core::Result<void> copy_replacing(const std::filesystem::path& source, const std::filesystem::path& target);

// Writes `contents` as the whole of `target`, created with permission bits 0666 before the
// umask or replaced. Failure: "write '{target}'" over the system's text.
core::Result<void> write_whole_file(const std::filesystem::path& target, std::string_view contents);

// Copies the regular file `source` to `target` through
// a temporary file beside `target`, flushed to the disk before it is renamed over `target`: a
// failure (a full disk) leaves `target` as it was and no temporary file behind. Failure:
// "{path}: {system text}", the path being the file that failed.
core::Result<void> copy_atomically(const std::filesystem::path& source, const std::filesystem::path& target);

// Creates an empty file beside `file` under a fresh name (".{name}.{pid}.{tag}.tmp") for a tool
// to write, to be renamed over `file` once it has; returns its path.
core::Result<std::filesystem::path> reserve_temporary_beside(const std::filesystem::path& file);

// Writes `contents` beside `file` under a fresh temporary name, then renames it over `file`, so
// a reader finds the old content or the new, never a mixture. The temporary file never stays
// behind. Failure: the one message "{path}: {system text}", the path being the temporary file
// when writing it failed and `file` when the rename did.
core::Result<void> replace_file_atomically(const std::filesystem::path& file, std::string_view contents);

}  // namespace quenrith::platform
