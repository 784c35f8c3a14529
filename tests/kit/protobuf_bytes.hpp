// Protobuf wire encoding by hand, for ONNX reader tests and benchmarks: varints, field keys and
// the field shapes a model file uses, each returned as bytes to concatenate with `+`.
//
// Nothing is checked, so a test can also encode what no protobuf library would write (a length
// that overruns, a group never closed). Test-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenrith::testing::protobuf {

enum Wire : std::uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// `value` in base-128 groups, least significant first.
std::string varint(std::uint64_t value);
// How many bytes `varint(value)` takes, without building it.
std::size_t varint_size(std::uint64_t value);

// The tag of field `field` with wire type `wire`.
std::string key(std::uint32_t field, std::uint32_t wire);
std::string varint_field(std::uint32_t field, std::uint64_t value);
// A length-delimited field: a string, bytes, an embedded message or a packed list.
std::string len_field(std::uint32_t field, std::string_view body);
// A group: start tag, body, end tag.
std::string group(std::uint32_t field, std::string_view body);

}  // namespace quenrith::testing::protobuf
