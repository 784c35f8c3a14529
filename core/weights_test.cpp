/*
 * Checks the saturating helpers at the edges of the 64-bit range, where a wrapped or undefined
 * result would otherwise appear.
 */
#include "core/weights.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quenrith::core {
namespace {

TEST(SaturatingU64, ClampsOutOfRangeValues) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_u64(std::nan("")), 0u);
  EXPECT_EQ(saturating_u64(-1.0), 0u);
  EXPECT_EQ(saturating_u64(-0.0), 0u);
  EXPECT_EQ(saturating_u64(0.999), 0u);
  // Doubles just below 2^64 lie 2048 apart, so this is 2^64 − 2048 and must convert exactly, not
  // clamp.
  EXPECT_EQ(saturating_u64(18446744073709549568.0), 18446744073709549568u);  // largest double below 2^64
  EXPECT_EQ(saturating_u64(18446744073709551616.0), max);
  EXPECT_EQ(saturating_u64(1e300), max);
  EXPECT_EQ(saturating_u64(std::numeric_limits<double>::infinity()), max);
}

TEST(SaturatingAdd, StopsAtTheMaximum) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_add(2, 3), 5u);
  // Reaches the maximum without overflowing; the next line does overflow, and both give the same
  // result.
  EXPECT_EQ(saturating_add(max - 1, 1), max);
  EXPECT_EQ(saturating_add(max, max), max);
}

TEST(SaturatingMul, StopsAtTheMaximum) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_mul(6, 7), 42u);
  EXPECT_EQ(saturating_mul(max, 1), max);
  EXPECT_EQ(saturating_mul(max, 0), 0u);
  // 2^63 still fits, while the product 2^64 below is the first power of two that does not.
  EXPECT_EQ(saturating_mul(1ull << 32, 1ull << 31), 1ull << 63);
  EXPECT_EQ(saturating_mul(1ull << 32, 1ull << 32), max);
}

}  // namespace
}  // namespace quenrith::core
