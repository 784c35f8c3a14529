// Reading a child's output: lossy decoding, Unicode trimming, line and white-space splitting.
//
// Every tool output is decoded with `decode_output` before it is looked at. The other helpers
// take valid UTF-8 and return views into their argument, so the argument must outlive them.
// "White space" is the Unicode White_Space property (ASCII tab to carriage return, space, NEL,
// no-break space, the U+2000 block spaces, line and paragraph separators, and so on).
// All functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenrith::runtime {

// `bytes` as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string decode_output(std::string_view bytes);

bool is_white_space(char32_t code_point);

// `text` without white space at either end.
std::string_view trim(std::string_view text);

// The pieces between line feeds. A carriage return just before a line feed belongs to the line
// end; a final line feed does not start an empty line, so "" has no lines and "a\n" has one.
std::vector<std::string_view> split_lines(std::string_view text);

// The non-empty pieces between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace quenrith::runtime
