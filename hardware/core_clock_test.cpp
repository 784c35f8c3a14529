#include "hardware/core_clock.hpp"

#include <gtest/gtest.h>

namespace quenrith::hardware {
namespace {

// A compiler that folded the chain into one multiplication would report hundreds of GHz.
TEST(CoreClock, ARateAProcessorCanRunAt) {
  const auto ghz = measure_core_clock_ghz();
  ASSERT_TRUE(ghz.has_value());
  EXPECT_GT(*ghz, 0.3);
  EXPECT_LT(*ghz, 7.0);
}

}  // namespace
}  // namespace quenrith::hardware
