/*
 * Decodes UTF-8 one code point at a time and builds the lossy decoder, the validity check and path
 * display on that one function. Each loop advances by the returned length, which is at least 1
 * even for invalid bytes, so it always ends.
 */
#include "core/utf8.hpp"

#include <cstddef>
#include <filesystem>

#include "core/records.hpp"

namespace quenrith::core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr char32_t kReplacementCharacter = 0xFFFD;

}  // namespace

CodePoint decode_utf8_at(std::string_view s, std::size_t at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t continuation = 0;
  char32_t value = 0;
  // The first continuation byte's range excludes overlong forms, surrogates and values above
  // U+10FFFF; the later ones are plain continuation bytes.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    value = lead & 0x0Fu;
    // E0 80 A0 would spell U+0020 in three bytes; starting the range at A0 rejects it at the
    // second byte.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {kReplacementCharacter, 1, false};
  }
  for (std::size_t j = 1; j <= continuation; ++j) {
    // A byte past the end reads as 0, which lies in no accepted range, so truncated input takes
    // the same path as an interrupted sequence.
    const auto byte = at + j < s.size() ? static_cast<unsigned char>(s[at + j]) : 0;
    const bool in_range = j == 1 ? (byte >= low && byte <= high) : (byte >= 0x80 && byte <= 0xBF);
    // `j` counts the lead and the continuation bytes accepted so far. The offending byte is left
    // out and decoded next: E2 80 'x' gives length 2, then "x" survives.
    if (!in_range) return {kReplacementCharacter, j, false};
    // Each continuation byte adds six bits: for C3 A9, 3 shifted by six plus 0x29 is 0xE9.
    value = (value << 6) | (byte & 0x3Fu);
  }
  return {value, continuation + 1, true};
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a first guess: a single invalid byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const CodePoint code_point = decode_utf8_at(bytes, i);
    if (code_point.valid) {
      out.append(bytes.substr(i, code_point.length));
    } else {
      out.append(kReplacement);
    }
    i += code_point.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const CodePoint code_point = decode_utf8_at(bytes, i);
    if (!code_point.valid) return false;
    i += code_point.length;
  }
  return true;
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace quenrith::core
