// Why a tool failed, in its own words: the lines of its output that name an error or a failure.
//
// Tools print warnings and progress before the line that says what went wrong, so quoting the
// start of their output quotes the noise. Pure; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace quenrith::core {

// The most lines a failure excerpt quotes.
inline constexpr std::size_t kFailureLines = 4;

// The quote of a failed tool's output (`bytes`, decoded lossily): its last kFailureLines lines
// that contain "error" or "fail" in any case, else its last kFailureLines lines that are not
// blank; in their order, joined by line feeds, the whole trimmed and cut to `limit` bytes as
// output_excerpt cuts. Output of white space only gives "".
std::string failure_excerpt(std::string_view bytes, std::size_t limit = kExcerptBytes);

}  // namespace quenrith::core
