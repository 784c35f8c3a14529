// read_text_file: a whole small system file (such as under /proc) as UTF-8 text.
//
// Files under /proc report a size of 0, so the file is read until its end rather than by size.
// A file that cannot be opened or read, that is not a regular file (a FIFO is never waited on),
// that holds more than 64 MiB, or whose bytes are not valid UTF-8, gives no text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quenrith::hardware {

std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace quenrith::hardware
