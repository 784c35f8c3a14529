/*
 * Checks parse_f64 against a table of accepted and rejected texts, with absent results written as
 * nullopt, and checks NaN separately. The table covers both signs, empty sides of the point,
 * values out of range and trailing text.
 */
#include "core/decimal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace quenrith::core {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ParseF64, AcceptsDecimalFormsOnly) {
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"39.70", 39.70},   {"-2.5", -2.5},     {"+7", 7.0},        {"5.", 5.0},        {".25", 0.25},
      {"1e3", 1000.0},    {"1.5E-2", 0.015},  {"2e+2", 200.0},    {"inf", kInf},      {"-Infinity", -kInf},
      {"1e400", kInf},    {"-1e400", -kInf},  {"1e-400", 0.0},    {"0.000e999", 0.0}, {"", std::nullopt},
      {".", std::nullopt}, {"e5", std::nullopt}, {"1e", std::nullopt}, {"x12.5y", std::nullopt},
      {"12.5y", std::nullopt}, {"0x1p3", std::nullopt}, {"1,5", std::nullopt}, {" 1", std::nullopt},
      {"--1", std::nullopt}, {"nan(1)", std::nullopt}, {"infinit", std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the input text to a failure's output, since the cases share one assertion.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_f64(c.text), c.expected);
  }
  // NaN compares unequal even to itself, so EXPECT_EQ in the table could not match it.
  const auto nan = parse_f64("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace quenrith::core
