/*
 * Walks the contents of a mapped GGUF file with a cursor held by GgufFileReader, turning
 * little-endian bytes into host values. The free functions share that cursor, so they must be
 * called in file order: the header first, then for each entry its head followed by reading or
 * skipping its value. Lengths and counts taken from the file are compared with the bytes left
 * before they drive an allocation or a skip. Failures come back as Result errors, with context
 * added on the way up, and the cursor is not rewound past what was already consumed.
 */
#include "model-ir/gguf_stream.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace quenrith::model_ir::gguf {

using core::Error;
using core::fail;
using core::Result;

namespace {

// Bounds the recursion of skip_gguf_value, whose depth would otherwise be set by the file's
// contents.
constexpr int kMaxArrayNesting = 16;

// Copies the bytes into a local value instead of casting a pointer into the mapping, so values at
// unaligned offsets are fine. T's size decides how far the cursor moves.
template <class T>
Result<T> read_le(GgufFileReader& reader) {
  T value{};
  if (auto read = reader.read_exact(&value, sizeof value); !read) return fail(read.error());
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

Error string_too_long(std::uint64_t length, std::uint64_t left) {
  return Error(fmt::format("string length {} exceeds the {} left in the file", length, byte_count(left)));
}

// Reads one integer and converts it with `convert`, or fails with `message` over the read error.
template <class Read, class Convert>
Result<std::uint64_t> coerce(GgufFileReader& reader, Read read, Convert convert, const char* message) {
  auto value = read(reader);
  if (!value) return fail(value.error().context(message));
  return convert(*value);
}

// Expects the cursor at the 8-byte length prefix. When the length is too large, the prefix has
// already been consumed, so the reported bytes left do not include it.
Result<void> skip_string_value(GgufFileReader& reader) {
  auto length = read_u64_le(reader);
  if (!length) return fail(length.error().context("string length in skip"));
  if (*length > reader.remaining()) {
    return fail(string_too_long(*length, reader.remaining()).context("seek past string value"));
  }
  // The result of skip is not tested here, so the length has to be checked beforehand.
  reader.skip(*length);
  return {};
}

// fmt prints unsigned char as a number, so unprintable bytes stay readable in the error: "GGML"
// would give [71, 71, 77, 76].
std::string magic_list(const unsigned char (&magic)[4]) {
  return fmt::format("[{}, {}, {}, {}]", magic[0], magic[1], magic[2], magic[3]);
}

}  // namespace

std::string byte_count(std::uint64_t n) { return fmt::format("{} byte{}", n, n == 1 ? "" : "s"); }

// Only maps the file; a wrong magic or version shows up later, in read_gguf_header.
Result<GgufFileReader> GgufFileReader::open(const std::filesystem::path& path) {
  auto file = platform::MappedFile::open(path);
  if (!file) {
    return fail(file.error().context(fmt::format("open GGUF file: {}", core::lossy_utf8(path.native()))));
  }
  return GgufFileReader(std::move(*file));
}

// data_ and size_ are taken from file_, not from the moved-from parameter. Members initialize in
// declaration order, so file_ must stay declared before both in the class.
GgufFileReader::GgufFileReader(platform::MappedFile file)
    : file_(std::move(file)),
      data_(reinterpret_cast<const char*>(file_.bytes().data())),
      size_(file_.bytes().size()) {}

Result<void> GgufFileReader::read_exact(void* destination, std::size_t count) {
  // Comparing with the bytes left avoids computing position_ + count, which could wrap for a huge
  // count. On failure neither the destination nor the cursor has changed.
  if (count > remaining()) {
    return fail(fmt::format("unexpected end of file: {} needed, {} left", byte_count(count), remaining()));
  }
  std::memcpy(destination, data_ + position_, count);
  position_ += count;
  return {};
}

// Skips up to count strings and returns how many it passed. A string that does not fit ends the
// run without an error, leaving the cursor on its length prefix so the caller can retry it. Two
// strings of 2 and 3 bytes move the cursor by 8 + 2 + 8 + 3 = 21.
std::uint64_t GgufFileReader::skip_strings(std::uint64_t count) {
  const char* position = data_ + position_;
  const char* const end = data_ + size_;
  std::uint64_t skipped = 0;
  while (skipped < count && end - position >= 8) {
    std::uint64_t length;
    std::memcpy(&length, position, sizeof length);
    if constexpr (std::endian::native == std::endian::big) length = std::byteswap(length);
    // The loop condition guarantees at least 8 bytes here, so the subtraction cannot go negative
    // before the cast to unsigned.
    if (length > static_cast<std::uint64_t>(end - position - 8)) break;
    position += 8 + length;
    ++skipped;
  }
  position_ = static_cast<std::uint64_t>(position - data_);
  return skipped;
}

Result<std::uint8_t> read_u8(GgufFileReader& reader) { return read_le<std::uint8_t>(reader); }
Result<std::int8_t> read_i8(GgufFileReader& reader) { return read_le<std::int8_t>(reader); }
Result<std::uint16_t> read_u16_le(GgufFileReader& reader) { return read_le<std::uint16_t>(reader); }
Result<std::int16_t> read_i16_le(GgufFileReader& reader) { return read_le<std::int16_t>(reader); }
Result<std::uint32_t> read_u32_le(GgufFileReader& reader) { return read_le<std::uint32_t>(reader); }
Result<std::int32_t> read_i32_le(GgufFileReader& reader) { return read_le<std::int32_t>(reader); }
Result<std::uint64_t> read_u64_le(GgufFileReader& reader) { return read_le<std::uint64_t>(reader); }
Result<std::int64_t> read_i64_le(GgufFileReader& reader) { return read_le<std::int64_t>(reader); }

Result<std::string> read_gguf_string(GgufFileReader& reader) {
  auto length = read_u64_le(reader);
  if (!length) return fail(length.error());
  // Checked before the string is allocated, so a corrupt length cannot request a huge buffer.
  if (*length > reader.remaining()) return fail(string_too_long(*length, reader.remaining()));
  std::string bytes(static_cast<std::size_t>(*length), '\0');
  if (auto read = reader.read_exact(bytes.data(), bytes.size()); !read) return fail(read.error());
  // The result may differ from the stored bytes; read_gguf_bytes returns them untouched.
  return core::lossy_utf8(bytes);
}

bool is_signed(GgufValueType type) {
  return type == GgufValueType::Int8 || type == GgufValueType::Int16 || type == GgufValueType::Int32 ||
         type == GgufValueType::Int64;
}

// Accepts the same types that read_value_as_u64 can convert, so it can serve as a test before that
// call.
bool is_integer(GgufValueType type) {
  switch (type) {
    case GgufValueType::Uint8:
    case GgufValueType::Int8:
    case GgufValueType::Uint16:
    case GgufValueType::Int16:
    case GgufValueType::Uint32:
    case GgufValueType::Int32:
    case GgufValueType::Uint64:
    case GgufValueType::Int64:
      return true;
    default:
      return false;
  }
}

// An int8 of -1 becomes 18446744073709551615, while a uint8 of 255 stays 255. A caller that needs
// the sign must consult is_signed. An unsupported type fails without consuming the value.
Result<std::uint64_t> read_value_as_u64(GgufFileReader& reader, GgufValueType type) {
  // Signed values are sign-extended and their bit pattern taken as unsigned.
  const auto widen = [](auto v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); };
  const auto same = [](auto v) { return static_cast<std::uint64_t>(v); };
  switch (type) {
    case GgufValueType::Uint8:
      return coerce(reader, read_u8, same, "read uint8 value");
    case GgufValueType::Int8:
      return coerce(reader, read_i8, widen, "read int8 value (reinterp)");
    case GgufValueType::Uint16:
      return coerce(reader, read_u16_le, same, "read uint16 value");
    case GgufValueType::Int16:
      return coerce(reader, read_i16_le, widen, "read int16 value (reinterp)");
    case GgufValueType::Uint32:
      return coerce(reader, read_u32_le, same, "read uint32 value");
    case GgufValueType::Int32:
      return coerce(reader, read_i32_le, widen, "read int32 value (reinterp)");
    case GgufValueType::Uint64:
      return coerce(reader, read_u64_le, same, "read uint64 value");
    case GgufValueType::Int64:
      return coerce(reader, read_i64_le, widen, "read int64 value (reinterp)");
    default:
      return fail(fmt::format("cannot coerce value type {} to u64", gguf_value_type_name(type)));
  }
}

// Moves past one value without decoding it: fixed-size types by their size, strings by their
// prefix, and anything else as an array made of a u32 element type, a u64 count and the elements.
Result<void> skip_gguf_value(GgufFileReader& reader, GgufValueType type, int nesting) {
  if (const auto size = gguf_fixed_size(type)) {
    if (*size > reader.remaining()) {
      return fail(
          Error(fmt::format("{} value of {} exceeds the {} left in the file", gguf_value_type_name(type),
                            byte_count(*size), byte_count(reader.remaining())))
              .context("seek past scalar value"));
    }
    reader.skip(*size);
    return {};
  }
  if (type == GgufValueType::String) return skip_string_value(reader);

  // With nesting starting at 0, levels 0 to 15 pass and a seventeenth array inside them fails
  // before its header is read.
  if (nesting >= kMaxArrayNesting) {
    return fail(fmt::format("arrays nested deeper than {} levels", kMaxArrayNesting));
  }
  auto code = read_u32_le(reader);
  if (!code) return fail(code.error().context("array element type"));
  auto count = read_u64_le(reader);
  if (!count) return fail(count.error().context("array element count"));
  const auto element_type = gguf_value_type_from_u32(*code);
  if (!element_type) return fail(fmt::format("unknown array element type {}", *code));

  const auto element_size = gguf_fixed_size(*element_type);
  // The least space an element can take: its fixed size, 8 for an empty string's prefix, or 12 for
  // an empty array's type and count.
  const std::uint64_t smallest =
      element_size ? *element_size : (*element_type == GgufValueType::String ? 8 : 12);
  // Dividing avoids the overflow that multiplying an untrusted count could cause. With 100 bytes
  // left, up to 25 four-byte scalars, 12 strings or 8 arrays are accepted. For strings and arrays
  // this is just a first bound, as their contents are checked while walking.
  if (*count > reader.remaining() / smallest) {
    return fail(Error(fmt::format("array of {} {} elements exceeds the {} left in the file", *count,
                                  gguf_value_type_name(*element_type), byte_count(reader.remaining())))
                    .context("array element count"));
  }
  if (element_size) {
    // Checked above: the whole run of scalars lies inside the file.
    reader.skip(*count * *element_size);
    return {};
  }
  if (*element_type == GgufValueType::String) {
    // A run of strings at once; a string that stops the run is skipped alone, for its error.
    for (std::uint64_t i = reader.skip_strings(*count); i < *count; i += reader.skip_strings(*count - i)) {
      if (auto skipped = skip_string_value(reader); !skipped) {
        return fail(skipped.error().context("skip array element"));
      }
      // Counts the string skipped alone, before the loop header uses i to work out how many
      // remain.
      ++i;
    }
    return {};
  }
  // Nested arrays each carry their own element type and count, so their sizes are unknown until
  // each one is walked.
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (auto skipped = skip_gguf_value(reader, *element_type, nesting + 1); !skipped) {
      return fail(skipped.error().context("skip array element"));
    }
  }
  return {};
}

Result<std::string> read_gguf_bytes(GgufFileReader& reader) {
  auto length = read_u64_le(reader);
  if (!length) return fail(length.error());
  if (*length > reader.remaining()) return fail(string_too_long(*length, reader.remaining()));
  std::string bytes(static_cast<std::size_t>(*length), '\0');
  if (auto read = reader.read_exact(bytes.data(), bytes.size()); !read) return fail(read.error());
  return bytes;
}

Result<GgufHeader> read_gguf_header(GgufFileReader& reader) {
  unsigned char magic[4];
  if (auto read = reader.read_exact(magic, sizeof magic); !read) {
    return fail(read.error().context("read GGUF magic"));
  }
  // The magic has no terminating zero, hence a comparison of exactly 4 bytes.
  if (std::memcmp(magic, "GGUF", 4) != 0) {
    return fail(fmt::format("not a GGUF file (bad magic: {})", magic_list(magic)));
  }
  GgufHeader header;
  auto version = read_u32_le(reader);
  if (!version) return fail(version.error().context("read GGUF version"));
  // Rejected before the counts are read, so an unknown version is reported as such and not as a
  // bad count.
  if (*version < 1 || *version > 3) {
    return fail(fmt::format("unsupported GGUF version {}; expected 1\u20133", *version));
  }
  header.version = *version;
  auto tensor_count = read_u64_le(reader);
  if (!tensor_count) return fail(tensor_count.error().context("read tensor_count"));
  header.tensor_count = *tensor_count;
  auto kv_count = read_u64_le(reader);
  if (!kv_count) return fail(kv_count.error().context("read kv_count"));
  header.kv_count = *kv_count;
  return header;
}

// Leaves the cursor on the first byte of the value. The caller must read or skip that value using
// the returned type before asking for the next head.
Result<GgufEntryHead> read_entry_head(GgufFileReader& reader) {
  auto key = read_gguf_string(reader);
  if (!key) return fail(key.error().context("read KV key"));
  auto code = read_u32_le(reader);
  if (!code) return fail(code.error().context("read KV value type"));
  const auto type = gguf_value_type_from_u32(*code);
  if (!type) return fail(fmt::format("unknown value type {} for key '{}'", *code, *key));
  return GgufEntryHead{std::move(*key), *type};
}

}  // namespace quenrith::model_ir::gguf
