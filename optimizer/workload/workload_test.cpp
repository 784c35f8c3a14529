/*
 * Checks request times, the context size and the bounds of a workload against figures worked out
 * by hand.
 */
#include "optimizer/workload/workload.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quenrith::optimizer {
namespace {

TEST(RequestTime, TheFirstTokenAfterThePromptThenTheGeneratedTokens) {
  struct Case {
    const char* name;
    Workload workload;
    double prompt_rate, gen_rate, first_ms, total_ms;
  };
  // In the second case 32 / 320 s is 100 ms and 256 / 16 s is 16000 ms, 16100 in all. The third
  // has a prompt rate of 0.0, which does no harm without a prompt, and a depth of 4096, which adds
  // no time of its own.
  const Case cases[] = {
      {"a long prompt, few tokens", {1024, 16, 0}, 512.0, 32.0, 2000.0, 2500.0},
      {"a short prompt, many tokens", {32, 256, 0}, 320.0, 16.0, 100.0, 16100.0},
      {"no prompt: no time to the first token", {0, 10, 4096}, 0.0, 10.0, 0.0, 1000.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto time = request_time(c.workload, c.prompt_rate, c.gen_rate);
    ASSERT_TRUE(time.has_value());
    EXPECT_DOUBLE_EQ(time->time_to_first_token_ms, c.first_ms);
    EXPECT_DOUBLE_EQ(time->total_ms, c.total_ms);
    EXPECT_EQ(time->gen_tokens_per_sec, c.gen_rate);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The default workload has a prompt, so both rates count and one bad rate is enough to give
  // nothing.
  for (const auto& [prompt, gen] : {std::pair{0.0, 10.0}, std::pair{10.0, 0.0}, std::pair{nan, 10.0},
                                    std::pair{10.0, inf}, std::pair{-5.0, 10.0}}) {
    EXPECT_EQ(request_time(Workload{}, prompt, gen), std::nullopt) << prompt << " " << gen;
  }
}

TEST(Workload, ItsBoundsAndContext) {
  EXPECT_EQ((Workload{100, 20, 4000}).context_tokens(), 4120u);
  EXPECT_EQ(workload_problem(Workload{}), std::nullopt);
  // An empty prompt is allowed; only the generated tokens have a lower bound.
  EXPECT_EQ(workload_problem(Workload{0, 1, 0}), std::nullopt);
  EXPECT_EQ(workload_problem(Workload{16, 0, 0}), "gen_tokens must be at least 1");
  // One above the limit is the smallest value refused; the limit, 1 << 24, is 16777216.
  EXPECT_EQ(workload_problem(Workload{kMostWorkloadTokens + 1, 1, 0}), "prompt_tokens must be at most 16777216");
  EXPECT_EQ(workload_problem(Workload{16, 1, kMostWorkloadTokens + 1}), "depth must be at most 16777216");
}

}  // namespace
}  // namespace quenrith::optimizer
