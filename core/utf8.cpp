#include "core/utf8.hpp"

#include <cstddef>
#include <filesystem>

#include "core/records.hpp"

namespace quenrith::core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or 0 with `invalid_length` set to the maximal
// invalid subpart to replace.
std::size_t valid_sequence_length(std::string_view s, std::size_t i, std::size_t& invalid_length) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return 1;
  std::size_t continuation = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    invalid_length = 1;
    return 0;
  }
  std::size_t j = 1;
  for (; j <= continuation; ++j) {
    if (i + j >= s.size()) break;
    const auto byte = static_cast<unsigned char>(s[i + j]);
    const bool in_range = j == 1 ? (byte >= low && byte <= high) : (byte >= 0x80 && byte <= 0xBF);
    if (!in_range) break;
  }
  if (j > continuation) return continuation + 1;
  invalid_length = j;
  return 0;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t invalid_length = 0;
    if (const std::size_t length = valid_sequence_length(bytes, i, invalid_length)) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      i += invalid_length;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t invalid_length = 0;
    const std::size_t length = valid_sequence_length(bytes, i, invalid_length);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace quenrith::core
