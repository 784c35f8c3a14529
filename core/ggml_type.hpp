// GGML tensor types: how a GGUF file stores each tensor's elements, in blocks of a fixed number
// of elements and bytes, and the bytes a tensor of a given shape takes in a type.
//
// The codes are those GGUF files carry in their tensor infos. One table holds, for every type a
// model file may hold, its name, elements per block and bytes per block; a code outside the table
// has no size. A tensor's rows (its first dimension) are whole blocks: a row that is not has no
// size either, as no valid file holds one. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quenrith::core {

enum class GgmlType : std::uint32_t {
  F32 = 0,
  F16 = 1,
  Q4_0 = 2,
  Q4_1 = 3,
  Q5_0 = 6,
  Q5_1 = 7,
  Q8_0 = 8,
  Q8_1 = 9,
  Q2_K = 10,
  Q3_K = 11,
  Q4_K = 12,
  Q5_K = 13,
  Q6_K = 14,
  Q8_K = 15,
  IQ2_XXS = 16,
  IQ2_XS = 17,
  IQ3_XXS = 18,
  IQ1_S = 19,
  IQ4_NL = 20,
  IQ3_S = 21,
  IQ2_S = 22,
  IQ4_XS = 23,
  I8 = 24,
  I16 = 25,
  I32 = 26,
  I64 = 27,
  F64 = 28,
  IQ1_M = 29,
  BF16 = 30,
  TQ1_0 = 34,
  TQ2_0 = 35,
  MXFP4 = 39,
};

struct GgmlTypeSize {
  std::string_view name;
  std::uint32_t block_elements = 0;
  std::uint32_t block_bytes = 0;
};

// The type of a code from a file; absent for a code outside the table.
std::optional<GgmlType> ggml_type_from_u32(std::uint32_t code);

GgmlTypeSize ggml_type_size(GgmlType type);

// Whether the type stores blocks with their own scales (Q*, IQ*, TQ*, MXFP4), not plain numbers.
bool ggml_type_is_quantized(GgmlType type);

// Bytes of one row of `elements` elements; absent when the row is not whole blocks.
std::optional<std::uint64_t> ggml_row_bytes(GgmlType type, std::uint64_t elements);

// Bytes of a tensor of `shape` (first dimension the row); absent when the row is not whole
// blocks or the size passes 2^64.
std::optional<std::uint64_t> ggml_tensor_bytes(GgmlType type, std::span<const std::uint64_t> shape);

}  // namespace quenrith::core
