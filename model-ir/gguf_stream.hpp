// gguf_stream: reading a GGUF file front to back, the pieces every reader of the format shares:
// the mapped file with its checked reads, the little-endian scalars, strings, the header, an
// entry's key and type, and passing over any value.
//
// Every length and count is checked against the bytes left in the file (its size when opened)
// before anything is allocated, read or skipped, so no value may run past the end of the file.
// The messages:
//   string:      "string length {n} exceeds the {k} bytes left in the file"
//   scalar skip: "{type} value of {n} bytes exceeds the {k} bytes left in the file"
//   array:       "array of {n} {type} elements exceeds the {k} bytes left in the file", beneath
//                "array element count". Scalar elements count at their exact size, strings and
//                arrays at their smallest (8 and 12 bytes): the check cannot overflow, and the
//                work stays linear in the file size.
//   nesting:     "arrays nested deeper than 16 levels" (real files nest two deep)
//   short read:  "unexpected end of file: {n} bytes needed, {k} left"
// A figure of one reads "1 byte". Version 1 files are read with the 64-bit counts and lengths
// of versions 2 and 3.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "model-ir/gguf_reader.hpp"
#include "platform/file_read.hpp"

namespace quenrith::model_ir::gguf {

// "1 byte", "2 bytes".
std::string byte_count(std::uint64_t n);

// The file mapped read-only, read front to back. Mapping costs no copy: passing over a
// vocabulary touches only the pages that hold it, and a skip just moves the read position.
// Every access is checked against the size taken when the file was opened.
class GgufFileReader {
 public:
  static core::Result<GgufFileReader> open(const std::filesystem::path& path);

  GgufFileReader(GgufFileReader&&) = default;

  // Bytes between the read position and the end of the file.
  std::uint64_t remaining() const { return size_ - position_; }
  // The read position, and a return to one taken earlier (a peek at a value before it is read).
  std::uint64_t position() const { return position_; }
  void return_to(std::uint64_t position) { position_ = std::min(position, size_); }

  core::Result<void> read_exact(void* destination, std::size_t count);

  // Moves the read position forward; the caller has checked `count` against `remaining()`.
  void skip(std::uint64_t count) { position_ += count; }

  // Passes over up to `count` strings and returns how many; it stops early at a string that
  // does not fit into the file, which the caller then takes the slow way for its error. This
  // loop is where a vocabulary's hundreds of thousands of strings go, so it does nothing else.
  std::uint64_t skip_strings(std::uint64_t count);

 private:
  // An empty file has no mapping and fails at its first read.
  explicit GgufFileReader(platform::MappedFile file);

  platform::MappedFile file_;
  const char* data_;  // into the mapping, which moves with `file_` and stays where it is
  std::uint64_t size_;
  std::uint64_t position_ = 0;
};

core::Result<std::uint8_t> read_u8(GgufFileReader& reader);
core::Result<std::int8_t> read_i8(GgufFileReader& reader);
core::Result<std::uint16_t> read_u16_le(GgufFileReader& reader);
core::Result<std::int16_t> read_i16_le(GgufFileReader& reader);
core::Result<std::uint32_t> read_u32_le(GgufFileReader& reader);
core::Result<std::int32_t> read_i32_le(GgufFileReader& reader);
core::Result<std::uint64_t> read_u64_le(GgufFileReader& reader);
core::Result<std::int64_t> read_i64_le(GgufFileReader& reader);

// A string as text (bytes that are not UTF-8 replaced), or as the bytes the file holds.
core::Result<std::string> read_gguf_string(GgufFileReader& reader);
core::Result<std::string> read_gguf_bytes(GgufFileReader& reader);

bool is_signed(GgufValueType type);
bool is_integer(GgufValueType type);
// An integer of any width; a signed one sign-extended and its bit pattern taken as unsigned.
core::Result<std::uint64_t> read_value_as_u64(GgufFileReader& reader, GgufValueType type);

// Passes over one value of `type`; `nesting` counts the arrays that enclose it.
core::Result<void> skip_gguf_value(GgufFileReader& reader, GgufValueType type, int nesting = 0);

struct GgufHeader {
  std::uint32_t version = 0;
  std::uint64_t tensor_count = 0;
  std::uint64_t kv_count = 0;
};
// Magic, version (1 to 3) and the two counts. Errors: "not a GGUF file (bad magic: [...])",
// "unsupported GGUF version {n}; expected 1–3", or a short read under the step's name.
core::Result<GgufHeader> read_gguf_header(GgufFileReader& reader);

// A metadata entry up to its value: the key and the value's type.
struct GgufEntryHead {
  std::string key;
  GgufValueType type;
};
core::Result<GgufEntryHead> read_entry_head(GgufFileReader& reader);

}  // namespace quenrith::model_ir::gguf
