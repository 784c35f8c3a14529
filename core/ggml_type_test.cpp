/*
 * Checks the type table and the size arithmetic built on it. Codes are looked up as a file would
 * give them and their block layouts compared with sums worked out by hand. Codes in the gaps must
 * be refused, and tensor sizes are tried on whole, partial, empty and overflowing shapes.
 */
#include "core/ggml_type.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace quenrith::core {
namespace {

struct SizeCase {
  std::uint32_t code;
  std::string_view name;
  std::uint32_t block_elements;
  std::uint32_t block_bytes;
};

// Block layouts as ggml defines them: scales (f16 = 2 bytes) plus the packed quants.
TEST(GgmlType, EveryTypeHasItsBlockLayout) {
  // Byte counts are written as sums of a block's parts, so a wrong entry can be traced: Q4_K is 2
  // + 2 + 128 + 12 = 144, where 128 bytes hold 256 four-bit values.
  const SizeCase cases[] = {
      {0, "F32", 1, 4},          {1, "F16", 1, 2},
      {30, "BF16", 1, 2},        {2, "Q4_0", 32, 2 + 16},
      {3, "Q4_1", 32, 2 + 2 + 16}, {6, "Q5_0", 32, 2 + 4 + 16},
      {7, "Q5_1", 32, 2 + 2 + 4 + 16}, {8, "Q8_0", 32, 2 + 32},
      {10, "Q2_K", 256, 2 + 2 + 16 + 64},  {11, "Q3_K", 256, 2 + 64 + 32 + 12},
      {12, "Q4_K", 256, 2 + 2 + 128 + 12}, {13, "Q5_K", 256, 2 + 2 + 128 + 32 + 12},
      {14, "Q6_K", 256, 2 + 128 + 64 + 16}, {15, "Q8_K", 256, 4 + 256 + 32},
      {20, "IQ4_NL", 32, 18},    {23, "IQ4_XS", 256, 2 + 2 + 128 + 4},
  };
  for (const SizeCase& c : cases) {
    const auto type = ggml_type_from_u32(c.code);
    // Stops the test here, because the next line dereferences the type.
    ASSERT_TRUE(type) << c.name;
    const GgmlTypeSize size = ggml_type_size(*type);
    EXPECT_EQ(size.name, c.name);
    EXPECT_EQ(size.block_elements, c.block_elements) << c.name;
    EXPECT_EQ(size.block_bytes, c.block_bytes) << c.name;
    EXPECT_EQ(ggml_type_is_quantized(*type), c.block_elements > 1) << c.name;
  }
}

TEST(GgmlType, CodesOutsideTheTableHaveNoType) {
  // Most of these lie between valid codes, so a mere upper bound on the code would let them
  // through.
  for (std::uint32_t code : {4u, 5u, 31u, 32u, 33u, 36u, 1000u, std::numeric_limits<std::uint32_t>::max()}) {
    EXPECT_FALSE(ggml_type_from_u32(code)) << code;
  }
}

struct BytesCase {
  GgmlType type;
  std::vector<std::uint64_t> shape;
  std::optional<std::uint64_t> bytes;
};

TEST(GgmlType, TensorBytesAreWholeBlocksPerRow) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Rows are judged one by one: Q8_0 with shape {48, 2} has 96 elements, three blocks' worth, yet
  // each row is one and a half blocks. A row of 0 elements is whole and takes 0 bytes.
  const BytesCase cases[] = {
      {GgmlType::F32, {768}, 3072},
      {GgmlType::F16, {768, 32000}, 768ull * 32000 * 2},
      {GgmlType::Q8_0, {4096, 4096}, 4096ull / 32 * 34 * 4096},
      {GgmlType::Q4_K, {4096, 11008}, 4096ull / 256 * 144 * 11008},
      {GgmlType::Q6_K, {256, 3, 2}, 210ull * 6},
      {GgmlType::Q4_0, {}, std::nullopt},     // a scalar is not a whole block
      {GgmlType::Q4_K, {64, 100}, std::nullopt},  // a row of a quarter block
      {GgmlType::Q8_0, {48, 2}, std::nullopt},
      {GgmlType::F32, {}, 4},
      {GgmlType::F16, {0, 5}, 0},
      {GgmlType::F32, {kMax / 2, 3}, std::nullopt},  // beyond 2^64 bytes
      {GgmlType::F64, {kMax / 4}, std::nullopt},
  };
  for (const BytesCase& c : cases) {
    // The type name and number of dimensions identify the failing row.
    EXPECT_EQ(ggml_tensor_bytes(c.type, c.shape), c.bytes) << ggml_type_size(c.type).name << " " << c.shape.size();
  }
}

}  // namespace
}  // namespace quenrith::core
