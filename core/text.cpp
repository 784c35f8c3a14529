/*
 * Unicode-aware trimming and splitting, and text made fit for messages and shell commands. The
 * white-space functions step through the text by whole code points from `decode_utf8_at`, while
 * line splitting, lower-casing and quoting look at single bytes, which works because ASCII bytes
 * never occur inside a multi-byte UTF-8 character. `output_excerpt` ties the parts together: it
 * decodes, trims, cuts and trims again.
 */
#include "core/text.hpp"

#include <algorithm>
#include <cstddef>

#include "core/utf8.hpp"

namespace quenrith::core {
namespace {

// Length of the white space at `i`, or 0 when the code point there is something else.
// Malformed input (not expected: callers decode first) is never white space, and scanning over
// it always advances.
std::size_t white_space_length_at(std::string_view s, std::size_t i) {
  const CodePoint code_point = decode_utf8_at(s, i);
  return is_white_space(code_point.value) ? code_point.length : 0;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = white_space_length_at(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = text.size();
  // Walks back one character at a time: from the last byte over continuation bytes to the lead
  // byte. `begin` bounds both loops, so text of white space alone ends up empty.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    // The character must fill the bytes up to `end` exactly. For E2 80 83 (U+2003) the length 3
    // equals 3 and the scan goes on; a visible character gives 0, which never matches.
    if (white_space_length_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t piece_start = 0;
  bool in_piece = false;
  while (i < text.size()) {
    const CodePoint code_point = decode_utf8_at(text, i);
    if (is_white_space(code_point.value)) {
      if (in_piece) pieces.push_back(text.substr(piece_start, i - piece_start));
      in_piece = false;
    } else if (!in_piece) {
      piece_start = i;
      in_piece = true;
    }
    i += code_point.length;
  }
  if (in_piece) pieces.push_back(text.substr(piece_start));
  return pieces;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string output_excerpt(std::string_view bytes, std::size_t limit) {
  const std::string text = lossy_utf8(bytes);
  std::string_view kept = trim(text);
  if (kept.size() <= limit) return std::string(kept);
  // `kept` is longer than `limit` here, so `kept[cut]` is in range. With "abcdéfgh" and limit 5,
  // byte 5 is the second half of "é", so the cut moves to 4. The ellipsis adds three bytes beyond
  // the limit.
  std::size_t cut = limit;
  while (cut > 0 && is_continuation(kept[cut])) --cut;
  return std::string(trim(kept.substr(0, cut))) + "\u2026";
}

std::string shell_quote(std::string_view text) {
  const auto plain = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
  };
  // `all_of` is true for empty text, and an unquoted empty word would vanish from the command,
  // hence the separate test.
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Closes the single quotes, adds the quote inside double quotes, then opens single quotes
      // again.
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace quenrith::core
