/*
 * Prepares a program's output for parsing: decodes it, trims it and cuts it into lines or words.
 * decode_output comes first; trim and split_white_space then step through the text by code point
 * with decode_at, so white space beyond ASCII counts too. Apart from decode_output the functions
 * copy no text: the views they return point into the caller's buffer, which must outlive them.
 */
#include "runtime/output_text.hpp"

#include <cstddef>

#include "core/utf8.hpp"

namespace quenrith::runtime {
namespace {

// A code point and its encoded length. Malformed input (not expected: callers decode first)
// reads as one unit that is not white space, so scanning always advances.
struct CodePoint {
  char32_t value;
  std::size_t length;
};

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

// Needs i < s.size(). The lead byte gives the length and the top bits, and each further byte adds
// six: for C3 9C, 0x03 shifted left by six plus 0x1C is 0xDC.
CodePoint decode_at(std::string_view s, std::size_t i) {
  constexpr CodePoint kMalformed{0xFFFD, 1};
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else {
    return kMalformed;
  }
  // Has to precede the loop, which would otherwise read past the end when a sequence is cut off.
  if (i + length > s.size()) return kMalformed;
  for (std::size_t k = 1; k < length; ++k) {
    if (!is_continuation(s[i + k])) return kMalformed;
    value = (value << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  }
  return {value, length};
}

// Length of the white space at `i`, or 0 when the code point there is something else.
std::size_t white_space_length_at(std::string_view s, std::size_t i) {
  const CodePoint cp = decode_at(s, i);
  return is_white_space(cp.value) ? cp.length : 0;
}

}  // namespace

std::string decode_output(std::string_view bytes) { return core::lossy_utf8(bytes); }

// The zero width space, 0x200B, lies just past the 0x2000 range and does not count.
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
  while (end > begin) {
    // Steps back to the lead byte and decodes forward from there. The length must reach exactly to
    // `end`: for a space followed by a stray 0x80 it is 1, not 2, so trimming stops and the stray
    // byte is kept.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    if (white_space_length_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// An empty line is kept, but a final feed adds none: "a\n\nb\n" gives "a", "" and "b". A "\r" goes
// only when a feed follows it, and empty text gives no lines.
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

// Runs of white space count as one separator, so no piece is empty: " a  b" gives "a" and "b", and
// blank text gives nothing.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t piece_start = 0;
  bool in_piece = false;
  while (i < text.size()) {
    const std::size_t space = white_space_length_at(text, i);
    if (space > 0) {
      if (in_piece) pieces.push_back(text.substr(piece_start, i - piece_start));
      in_piece = false;
      i += space;
    } else {
      if (!in_piece) piece_start = i;
      in_piece = true;
      i += decode_at(text, i).length;
    }
  }
  // A piece that runs to the end of the text meets no white space to close it, so it is added
  // here.
  if (in_piece) pieces.push_back(text.substr(piece_start));
  return pieces;
}

}  // namespace quenrith::runtime
