/*
 * Builds fields out of two pieces, a varint and a key that is itself a varint; the field helpers
 * put a key in front of the value, length or body.
 */
#include "tests/kit/protobuf_bytes.hpp"

namespace quenrith::testing::protobuf {

std::string varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    // The cast keeps the low eight bits, whose top bit says more bytes follow: 300 gives 0xAC,
    // then 0x02.
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

std::size_t varint_size(std::uint64_t value) {
  // Zero still takes one byte.
  std::size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

// Widened before the shift so a large field number keeps its top bits; field 1 with `kLen` gives
// 10.
std::string key(std::uint32_t field, std::uint32_t wire) { return varint(std::uint64_t{field} << 3 | wire); }

std::string varint_field(std::uint32_t field, std::uint64_t value) { return key(field, kVarint) + varint(value); }

std::string len_field(std::uint32_t field, std::string_view body) {
  return key(field, kLen) + varint(body.size()) + std::string(body);
}

std::string group(std::uint32_t field, std::string_view body) {
  return key(field, kStartGroup) + std::string(body) + key(field, kEndGroup);
}

}  // namespace quenrith::testing::protobuf
