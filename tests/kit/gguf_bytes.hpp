// GgufBytes: builds GGUF file bytes by hand, little-endian, for reader tests and benchmarks.
//
// Calls chain: `GgufBytes().header(2).kv("llama.block_count", T::Uint32, 32).kv_str(...)`.
// Nothing is checked: a test may write any count, length or type code, true or not, to see
// how the reader copes. Besides the bytes it keeps `steps`: where each read step of the reader
// ends and the message a file cut short before that point fails with. `header` and `key` record
// their own; a test records the rest with `step`. Test-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model-ir/gguf_reader.hpp"

namespace quenrith::testing {

class GgufBytes {
 public:
  using Type = model_ir::GgufValueType;

  struct Step {
    std::size_t end;
    std::string message;
  };

  // The low `width` bytes of `value`.
  template <class Int>
  GgufBytes& le(Int value, std::size_t width = sizeof(Int)) {
    const auto bits = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < width; ++i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    return *this;
  }
  GgufBytes& u32(std::uint32_t value) { return le(value); }
  GgufBytes& u64(std::uint64_t value) { return le(value); }
  GgufBytes& raw(std::string_view data);
  // A literal with its embedded zero bytes.
  template <std::size_t N>
  GgufBytes& raw(const char (&data)[N]) {
    return raw(std::string_view(data, N - 1));
  }
  // A GGUF string: its 64-bit length, then its bytes.
  GgufBytes& str(std::string_view text) { return u64(text.size()).raw(text); }
  GgufBytes& step(std::string message);

  // Magic, version, tensor count and key-value count.
  GgufBytes& header(std::uint64_t kv_count, std::uint32_t version = 3, std::uint64_t tensor_count = 7);
  // A key-value entry up to its value: the key and the value type.
  GgufBytes& key(std::string_view name, Type type);
  // A scalar of `type` holding the low bytes of `bits`.
  GgufBytes& scalar(Type type, std::uint64_t bits);
  GgufBytes& kv(std::string_view name, Type type, std::uint64_t bits) { return key(name, type).scalar(type, bits); }
  GgufBytes& kv_str(std::string_view name, std::string_view text) { return key(name, Type::String).str(text); }
  // An array value's head: element type and count; the elements follow.
  GgufBytes& array(Type element_type, std::uint64_t count);
  // A whole array entry's head: the key, then the array's element type and count.
  GgufBytes& kv_array(std::string_view name, Type element_type, std::uint64_t count) {
    return key(name, Type::Array).array(element_type, count);
  }
  // One tensor info: name, dimension count, dimensions, tensor type (0 is F32, 1 is F16) and
  // data offset.
  GgufBytes& tensor(std::string_view name, const std::vector<std::int64_t>& dimensions, std::uint32_t tensor_type = 0,
                    std::uint64_t offset = 0);

  std::string bytes;
  std::vector<Step> steps;
};

}  // namespace quenrith::testing
