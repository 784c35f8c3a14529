#include "platform/cpu_load.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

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

// With a spinning thread on every core, the machine is busy whatever else runs: the figure is
// the number of cores, not a share of one nor the idle time.
TEST(BusyCores, EveryCoreSpinningIsEveryCoreBusy) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<bool> stop = false;
  std::vector<std::thread> spinners;
  for (unsigned i = 0; i < cores; ++i) {
    spinners.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  const auto busy = busy_cores(std::chrono::milliseconds(300));
  stop = true;
  for (std::thread& spinner : spinners) spinner.join();
  ASSERT_TRUE(busy.has_value());
  EXPECT_GE(*busy, 0.75 * cores);
  EXPECT_LE(*busy, cores + 0.01);
}

TEST(OtherBusyCores, TheToolsOwnTimeIsNotOtherWork) {
  // 280 busy ticks at 100 per second over 2 s of wall time: 2.8 busy seconds.
  const char* before = "cpu  1000 0 500 8000 100 0 0 0 0 0\n";
  const char* after = "cpu  1200 0 580 8100 120 0 0 0 0 0\n";
  struct Case {
    double own_cpu_s;
    double expected;
  };
  const Case cases[] = {
      {2.8, 0.0},  // all of it the tool's
      {1.8, 0.5},  // one busy second was someone else's
      {0.0, 1.4},
      {3.5, 0.0},  // usage counted at finer grain than ticks may exceed them: never below zero
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(*other_busy_cores_between(before, after, 100, c.own_cpu_s, 2.0), c.expected, 1e-9) << c.own_cpu_s;
  }
  EXPECT_FALSE(other_busy_cores_between(before, after, 100, 0.0, 0.0).has_value());
  EXPECT_FALSE(other_busy_cores_between(after, before, 100, 0.0, 2.0).has_value());
  EXPECT_FALSE(other_busy_cores_between("", after, 100, 0.0, 2.0).has_value());
}

TEST(OtherBusyCores, AWindowTooShortToJudgeGivesNothing) {
  const auto first = sample_load();
  ASSERT_TRUE(first.has_value());
  LoadSample second = *first;
  second.at += std::chrono::milliseconds(50);
  EXPECT_FALSE(other_busy_cores(*first, second).has_value());
  second.at = first->at + std::chrono::milliseconds(300);
  EXPECT_TRUE(other_busy_cores(*first, second).has_value());
}

}  // namespace
}  // namespace quenrith::platform
