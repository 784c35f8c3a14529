// A model file's identity between calls: its device, inode, size and modification time, and the
// SHA-256 of its first mebibyte. Figures measured on a file are kept under it, so that a file
// rewritten or replaced is measured again. Digesting the whole file would cost minutes on a model
// of tens of gigabytes at every call; a file rewritten in place changes its modification time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quenrith::optimizer {

// Absent when the file cannot be read (or is a symbolic link, which is not followed).
std::optional<std::string> file_identity(const std::filesystem::path& file);

}  // namespace quenrith::optimizer
