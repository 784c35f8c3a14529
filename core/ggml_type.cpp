/*
 * Answers every question about a tensor type from one constant table, searched from the front. A
 * file's code is first turned into a type, the type gives its block size, and row and tensor sizes
 * are computed from that. Sizes that are not whole blocks or do not fit in 64 bits come back
 * absent rather than rounded or wrapped.
 */
#include "core/ggml_type.hpp"

#include <array>
#include <limits>

#include "core/weights.hpp"

namespace quenrith::core {
namespace {

struct Entry {
  GgmlType type;
  GgmlTypeSize size;
};

// Elements and bytes per block as ggml lays the blocks out: the K-quants and most IQ types take
// 256 elements (a super-block with its sub-block scales), the older quants 32.
constexpr std::array<Entry, 32> kTypes{{
    {GgmlType::F32, {"F32", 1, 4}},
    {GgmlType::F16, {"F16", 1, 2}},
    {GgmlType::Q4_0, {"Q4_0", 32, 18}},
    {GgmlType::Q4_1, {"Q4_1", 32, 20}},
    {GgmlType::Q5_0, {"Q5_0", 32, 22}},
    {GgmlType::Q5_1, {"Q5_1", 32, 24}},
    {GgmlType::Q8_0, {"Q8_0", 32, 34}},
    {GgmlType::Q8_1, {"Q8_1", 32, 36}},
    {GgmlType::Q2_K, {"Q2_K", 256, 84}},
    {GgmlType::Q3_K, {"Q3_K", 256, 110}},
    {GgmlType::Q4_K, {"Q4_K", 256, 144}},
    {GgmlType::Q5_K, {"Q5_K", 256, 176}},
    {GgmlType::Q6_K, {"Q6_K", 256, 210}},
    {GgmlType::Q8_K, {"Q8_K", 256, 292}},
    {GgmlType::IQ2_XXS, {"IQ2_XXS", 256, 66}},
    {GgmlType::IQ2_XS, {"IQ2_XS", 256, 74}},
    {GgmlType::IQ3_XXS, {"IQ3_XXS", 256, 98}},
    {GgmlType::IQ1_S, {"IQ1_S", 256, 50}},
    {GgmlType::IQ4_NL, {"IQ4_NL", 32, 18}},
    {GgmlType::IQ3_S, {"IQ3_S", 256, 110}},
    {GgmlType::IQ2_S, {"IQ2_S", 256, 82}},
    {GgmlType::IQ4_XS, {"IQ4_XS", 256, 136}},
    {GgmlType::I8, {"I8", 1, 1}},
    {GgmlType::I16, {"I16", 1, 2}},
    {GgmlType::I32, {"I32", 1, 4}},
    {GgmlType::I64, {"I64", 1, 8}},
    {GgmlType::F64, {"F64", 1, 8}},
    {GgmlType::IQ1_M, {"IQ1_M", 256, 56}},
    {GgmlType::BF16, {"BF16", 1, 2}},
    {GgmlType::TQ1_0, {"TQ1_0", 256, 54}},
    {GgmlType::TQ2_0, {"TQ2_0", 256, 66}},
    {GgmlType::MXFP4, {"MXFP4", 32, 17}},
}};

}  // namespace

// The codes have gaps, such as 4 and 5, so a code is matched against the table instead of being
// cast to the enum.
std::optional<GgmlType> ggml_type_from_u32(std::uint32_t code) {
  for (const Entry& e : kTypes) {
    if (static_cast<std::uint32_t>(e.type) == code) return e.type;
  }
  return std::nullopt;
}

GgmlTypeSize ggml_type_size(GgmlType type) {
  for (const Entry& e : kTypes) {
    if (e.type == type) return e.size;
  }
  // Zero elements per block marks a type without an entry; callers must test for it before
  // dividing.
  return {};
}

bool ggml_type_is_quantized(GgmlType type) { return ggml_type_size(type).block_elements > 1; }

std::optional<std::uint64_t> ggml_row_bytes(GgmlType type, std::uint64_t elements) {
  const GgmlTypeSize size = ggml_type_size(type);
  // The zero test has to come first, since a remainder by zero is undefined.
  if (size.block_elements == 0 || elements % size.block_elements != 0) return std::nullopt;
  // For example, 4096 elements of Q4_K are 16 blocks of 144 bytes, 2304 in all.
  const std::uint64_t bytes = saturating_mul(elements / size.block_elements, size.block_bytes);
  // The largest value stands for overflow, so a size of exactly 2^64 - 1 is refused as well.
  if (bytes == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return bytes;
}

std::optional<std::uint64_t> ggml_tensor_bytes(GgmlType type, std::span<const std::uint64_t> shape) {
  // An empty shape is a scalar, one element: 4 bytes as F32, but absent for block types.
  if (shape.empty()) return ggml_row_bytes(type, 1);
  auto bytes = ggml_row_bytes(type, shape[0]);
  // Once the size is absent the loop ends, so a later dimension of 0 cannot turn an overflow into
  // 0 bytes.
  for (std::size_t d = 1; bytes && d < shape.size(); ++d) {
    bytes = saturating_mul(*bytes, shape[d]);
    if (*bytes == std::numeric_limits<std::uint64_t>::max()) bytes.reset();
  }
  return bytes;
}

}  // namespace quenrith::core
