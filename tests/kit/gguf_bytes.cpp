/*
 * Calls append to one growing byte string and return the same object, so the order of the calls is
 * the layout of the file. `header` and `key` mark read steps as they go, while scalars, arrays and
 * tensors leave that to the caller.
 */
#include "tests/kit/gguf_bytes.hpp"

#include <utility>

namespace quenrith::testing {

GgufBytes& GgufBytes::raw(std::string_view data) {
  bytes.append(data);
  return *this;
}

GgufBytes& GgufBytes::step(std::string message) {
  // The step ends at the current size, so record it right after its bytes: in an empty builder
  // `header` gives ends 4, 8, 16 and 24.
  steps.push_back({bytes.size(), std::move(message)});
  return *this;
}

GgufBytes& GgufBytes::header(std::uint64_t kv_count, std::uint32_t version, std::uint64_t tensor_count) {
  raw("GGUF").step("read GGUF magic");
  u32(version).step("read GGUF version");
  // The tensor count comes first in the bytes although `kv_count` is the first parameter.
  u64(tensor_count).step("read tensor_count");
  return u64(kv_count).step("read kv_count");
}

GgufBytes& GgufBytes::key(std::string_view name, Type type) {
  str(name).step("read KV key");
  return u32(static_cast<std::uint32_t>(type)).step("read KV value type");
}

GgufBytes& GgufBytes::scalar(Type type, std::uint64_t bits) {
  // A type with no fixed size gets width 0 and appends nothing.
  return le(bits, static_cast<std::size_t>(model_ir::gguf_fixed_size(type).value_or(0)));
}

GgufBytes& GgufBytes::array(Type element_type, std::uint64_t count) {
  return u32(static_cast<std::uint32_t>(element_type)).u64(count);
}

GgufBytes& GgufBytes::tensor(std::string_view name, const std::vector<std::int64_t>& dimensions,
                             std::uint32_t tensor_type, std::uint64_t offset) {
  str(name).u32(static_cast<std::uint32_t>(dimensions.size()));
  for (const std::int64_t dimension : dimensions) le(dimension);
  return u32(tensor_type).u64(offset);
}

}  // namespace quenrith::testing
