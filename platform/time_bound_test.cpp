/*
 * Checks how the two time limits are read from the environment and how the timeout message is
 * worded. One table of inputs runs against both limits through a parameter that holds the
 * variable, its default and the function to call, so the two cannot drift apart in what they
 * accept.
 */
#include "platform/time_bound.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/kit/process_state.hpp"

namespace quenrith::platform {
namespace {

using namespace std::chrono_literals;

TEST(TimeLimits, DefaultsAreFiveMinutesPerBenchmarkAndAnHourPerTool) {
  // Both variables are unset for the test, so a value in the developer's own environment cannot
  // change the result.
  const testing::ScopedEnv bench(std::string(kBenchTimeoutVariable), std::nullopt);
  const testing::ScopedEnv tool(std::string(kToolTimeoutVariable), std::nullopt);
  EXPECT_EQ(benchmark_time_limit(), 300s);
  EXPECT_EQ(tool_time_limit(), 3600s);
}

struct LimitSource {
  std::string_view variable;
  std::chrono::seconds fallback;
  std::chrono::milliseconds (*read)();
};

class TimeLimitFromEnvironment : public ::testing::TestWithParam<LimitSource> {};

TEST_P(TimeLimitFromEnvironment, ReadsSecondsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds expected;
  };
  const std::chrono::milliseconds fallback = GetParam().fallback;
  // Infinity gives the default, while a finite but huge value is capped at 1e9 s. A unit suffix
  // makes the text unreadable as a number, but surrounding spaces are trimmed.
  const Case cases[] = {
      {std::nullopt, fallback}, {"", fallback},     {"abc", fallback},       {"0", fallback},
      {"-3", fallback},         {"inf", fallback},  {"nan", fallback},       {"20s", fallback},
      {"20", 20s},              {" 20 ", 20s},      {"0.5", 500ms},          {"0.0001", 1ms},
      {"1e30", std::chrono::milliseconds(1'000'000'000'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Declared inside the loop, so each case's value is undone before the next one is set.
    const testing::ScopedEnv env(std::string(GetParam().variable), c.value);
    EXPECT_EQ(GetParam().read(), c.expected);
  }
}

// The suffix comes from the position in the list, so the benchmark entry must stay first.
INSTANTIATE_TEST_SUITE_P(Bounds, TimeLimitFromEnvironment,
                         ::testing::Values(LimitSource{kBenchTimeoutVariable, kDefaultBenchTimeout, &benchmark_time_limit},
                                           LimitSource{kToolTimeoutVariable, kDefaultToolTimeout, &tool_time_limit}),
                         [](const auto& param_info) { return param_info.index == 0 ? "Benchmark" : "Tool"; });

TEST(TimedOutReason, NamesToolLimitAndVariable) {
  EXPECT_EQ(timed_out_reason("trtexec", 1800s),
            "trtexec did not finish within 1800 s and was stopped with its process group "
            "(QUENRITH_BENCH_TIMEOUT_S sets the limit)");
  // The limit is printed in seconds as a decimal: 500 ms gives 0.5, and 1800 s gives 1800 without
  // a fraction.
  EXPECT_EQ(timed_out_reason("ollama", 500ms),
            "ollama did not finish within 0.5 s and was stopped with its process group "
            "(QUENRITH_BENCH_TIMEOUT_S sets the limit)");
  EXPECT_EQ(timed_out_reason("llama-quantize", 3600s, kToolTimeoutVariable),
            "llama-quantize did not finish within 3600 s and was stopped with its process group "
            "(QUENRITH_TOOL_TIMEOUT_S sets the limit)");
}

}  // namespace
}  // namespace quenrith::platform
