/*
 * Decodes first and escapes afterwards, byte by byte. The bytes of a multi-byte UTF-8 sequence are
 * 0x80 or above, so they reach the default branch and are copied unchanged.
 */
#include "runtime/python_literal.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace quenrith::runtime {

std::string python_string_body(std::string_view text) {
  const std::string decoded = core::lossy_utf8(text);
  std::string out;
  out.reserve(decoded.size());
  for (char c : decoded) {
    // A plain char can be negative for bytes from 0x80 up, and would then pass the `< 0x20` test.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\x{:02x}", byte);
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace quenrith::runtime
