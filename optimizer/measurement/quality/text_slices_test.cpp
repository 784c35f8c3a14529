#include "optimizer/measurement/quality/text_slices.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenrith::optimizer {
namespace {

TEST(TextSlices, AsManySlicesAsTheTextHoldsAtMostFour) {
  // A slice needs 2 x 512 tokens at 6 bytes each: 6144 bytes.
  EXPECT_EQ(slice_count(25335, 512), 4u);
  EXPECT_EQ(slice_count(13000, 512), 2u);
  EXPECT_EQ(slice_count(100, 512), 1u);
  EXPECT_EQ(slice_count(0, 512), 1u);
  EXPECT_EQ(slice_count(25335, 128), 4u);
}

TEST(TextSlices, CutsFallOnWhiteSpaceAndLoseNoWord) {
  const std::string text = "alpha beta gamma delta epsilon zeta eta theta iota kappa";
  const auto slices = cut_text(text, 3);
  ASSERT_EQ(slices.size(), 3u);
  std::string joined;
  for (const std::string& s : slices) {
    EXPECT_FALSE(s.empty());
    EXPECT_NE(s.front(), ' ');
    EXPECT_NE(s.back(), ' ');
    joined += (joined.empty() ? "" : " ") + s;
  }
  EXPECT_EQ(joined, text);
  // A text without white space stays whole; one slice is the text itself.
  EXPECT_EQ(cut_text("unbroken", 3), std::vector<std::string>{"unbroken"});
  EXPECT_EQ(cut_text(text, 1), std::vector<std::string>{text});
}

}  // namespace
}  // namespace quenrith::optimizer
