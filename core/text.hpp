// Text helpers: Unicode trimming, line and white-space splitting, ASCII lower-casing.
//
// Bytes from tools and files become text through `lossy_utf8` (utf8.hpp) before these look at
// them. Trimming and splitting take valid UTF-8 and return views into their argument, so the
// argument must outlive them. "White space" is the Unicode White_Space property (ASCII tab to
// carriage return, space, NEL, no-break space, the U+2000 block spaces, line and paragraph
// separators, and so on). All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quenrith::core {

bool is_white_space(char32_t code_point);

// `text` without white space at either end.
std::string_view trim(std::string_view text);

// The pieces between line feeds. A carriage return just before a line feed belongs to the line
// end; a final line feed does not start an empty line, so "" has no lines and "a\n" has one.
std::vector<std::string_view> split_lines(std::string_view text);

// The non-empty pieces between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view text);

// `text` with the ASCII capitals A to Z lowered; every other byte, those of non-ASCII
// characters included, is kept. Enough wherever the words compared against are ASCII and no
// non-ASCII character lowers into one of their letters.
std::string ascii_lower(std::string_view text);

// The most bytes of a tool's output that a message quotes.
inline constexpr std::size_t kExcerptBytes = 300;

// The one way a tool's output goes into a message: `bytes` decoded lossily and trimmed; when
// longer than `limit` bytes, cut at the last character boundary within them, trimmed again and
// followed by an ellipsis ("…"). A tool may print megabytes; a message stays a line or two.
std::string output_excerpt(std::string_view bytes, std::size_t limit = kExcerptBytes);

// `text` as one word for a POSIX shell, to print in a command that a user may paste: unchanged
// when it holds only characters no shell treats specially (ASCII letters, digits, `@%+=:,./-_`
// and non-ASCII characters, whose UTF-8 bytes are all above the ASCII range), otherwise in
// single quotes, each single quote inside spelled '"'"'. The empty text is ''.
std::string shell_quote(std::string_view text);

}  // namespace quenrith::core
