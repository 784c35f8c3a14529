/*
 * Pins down how the benchmark time limit is read from the environment and how the time-out message
 * shows it.
 */
#include "runtime/time_bound.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/kit/process_state.hpp"

namespace quenrith::runtime {
namespace {

using namespace std::chrono_literals;

TEST(BenchmarkTimeLimit, ReadsSecondsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds expected;
  };
  const std::chrono::milliseconds fallback = kDefaultBenchTimeout;
  // "20s" falls back because the whole text must be a number, while blanks around "20" are
  // trimmed. 0.0001 s rounds up to 1 ms, and 1e30 is capped at 1e9 seconds.
  const Case cases[] = {
      {std::nullopt, fallback}, {"", fallback},     {"abc", fallback},       {"0", fallback},
      {"-3", fallback},         {"inf", fallback},  {"nan", fallback},       {"20s", fallback},
      {"20", 20s},              {" 20 ", 20s},      {"0.5", 500ms},          {"0.0001", 1ms},
      {"1e30", std::chrono::milliseconds(1'000'000'000'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Set anew for each case; an absent value stands for an unset variable, which is a different
    // case from an empty one.
    const testing::ScopedEnv env(std::string(kBenchTimeoutVariable), c.value);
    EXPECT_EQ(benchmark_time_limit(), c.expected);
  }
}

TEST(TimedOutReason, NamesToolLimitAndVariable) {
  EXPECT_EQ(timed_out_reason("trtexec", 1800s),
            "trtexec did not finish within 1800 s and was stopped with its process group "
            "(QUENRITH_BENCH_TIMEOUT_S sets the limit)");
  // A limit below one second must show as a fraction, not as 0.
  EXPECT_EQ(timed_out_reason("ollama", 500ms),
            "ollama did not finish within 0.5 s and was stopped with its process group "
            "(QUENRITH_BENCH_TIMEOUT_S sets the limit)");
}

}  // namespace
}  // namespace quenrith::runtime
