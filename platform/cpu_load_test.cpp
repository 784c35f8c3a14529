#include "platform/cpu_load.hpp"

#include <gtest/gtest.h>

namespace quenrith::platform {
namespace {

TEST(BusyCores, FromTwoReadingsOfTheCounters) {
  // 400 ticks passed on 2 cores: 100 idle, 20 waiting for disks, so 280 busy: 1.4 cores.
  const char* before = "cpu  1000 0 500 8000 100 0 0 0 0 0\ncpu0 1 2 3 4\n";
  const char* after = "cpu  1200 0 580 8100 120 0 0 0 0 0\ncpu0 1 2 3 4\n";
  EXPECT_DOUBLE_EQ(*busy_cores_between(before, after, 2), 1.4);
  EXPECT_DOUBLE_EQ(*busy_cores_between(before, "cpu  1000 0 500 8400 100 0 0 0 0 0\n", 4), 0.0);

  const char* unreadable[] = {"", "intr 5 6 7\n", "cpu  1 2 x 4 5\n", "cpu  1 2\n"};
  for (const char* text : unreadable) {
    EXPECT_FALSE(busy_cores_between(text, after, 2).has_value()) << text;
  }
  EXPECT_FALSE(busy_cores_between(after, before, 2).has_value());  // counters never run backwards
  EXPECT_FALSE(busy_cores_between(before, before, 2).has_value());  // no time passed
}

TEST(BusyCores, ThisMachineGivesAFigureWithinItsCores) {
  const auto busy = busy_cores(std::chrono::milliseconds(50));
  ASSERT_TRUE(busy.has_value());
  EXPECT_GE(*busy, 0.0);
  EXPECT_LE(*busy, 1024.0);
}

}  // namespace
}  // namespace quenrith::platform
