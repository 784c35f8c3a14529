#include "optimizer/progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <unistd.h>

namespace quenrith::optimizer {
namespace {

TEST(Fixed1, OneDecimalRoundedOnTheExactValue) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> cases[] = {
      {19.2, "19.2"},  {11.52, "11.5"},  {199.27272727272725, "199.3"}, {96.0, "96.0"}, {0.0, "0.0"},
      {0.25, "0.2"},   // an exact tie rounds to even
      {0.35, "0.3"},   // stored just below 0.35
      {0.05, "0.1"},   // stored just above 0.05
      {-1.25, "-1.2"}, {1e6, "1000000.0"}, {inf, "inf"}, {-inf, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(fixed1(value), text) << value;
}

TEST(StderrLineSink, WritesTheLineAndItsLineFeed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[1], 2), 2);
  StderrLineSink sink;
  sink.line("[Bayes init 1/5] LlamaCpp/Q4_K_M/8 threads/0 gpu_layers \u2192 19.2 tok/s");
  sink.line("");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[1]);
  std::string captured;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) captured.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(captured, "[Bayes init 1/5] LlamaCpp/Q4_K_M/8 threads/0 gpu_layers \u2192 19.2 tok/s\n\n");
}

}  // namespace
}  // namespace quenrith::optimizer
