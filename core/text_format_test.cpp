#include "core/text_format.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace quenrith::core {
namespace {

TEST(FormatFixed, OneDecimalRoundedOnTheExactValue) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> cases[] = {
      {19.2, "19.2"},  {11.52, "11.5"},  {199.27272727272725, "199.3"}, {96.0, "96.0"}, {0.0, "0.0"},
      {0.25, "0.2"},   // an exact tie rounds to even
      {0.35, "0.3"},   // stored just below 0.35
      {0.05, "0.1"},   // stored just above 0.05
      {-1.25, "-1.2"}, {1e6, "1000000.0"}, {inf, "inf"}, {-inf, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_fixed(value, 1), text) << value;
}

}  // namespace
}  // namespace quenrith::core
