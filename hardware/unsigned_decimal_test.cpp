/*
 * Runs parse_u64 over a table of accepted and refused texts, then checks the narrower limit of
 * parse_u32 separately.
 */
#include "hardware/unsigned_decimal.hpp"

#include <gtest/gtest.h>

namespace quenrith::hardware {
namespace {

TEST(ParseUnsigned, WholeTextOfDigitsWithOptionalPlus) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"24564", 24564},
      {"+24564", 24564},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // overflow
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12x", std::nullopt},
      {"0x10", std::nullopt},
      {"[N/A]", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_u64(text), expected) << text;
  }
  // The largest 32-bit value passes and the next one is refused rather than wrapped to 0, although
  // it would fit parse_u64.
  EXPECT_EQ(parse_u32("4294967295"), UINT32_MAX);
  EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
  EXPECT_EQ(parse_u32("+8"), 8u);
}

}  // namespace
}  // namespace quenrith::hardware
