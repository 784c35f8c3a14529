/*
 * Redirects descriptor 2 into a pipe and checks that StderrLineSink writes each line followed by
 * one line feed, an empty line included.
 */
#include "optimizer/progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <unistd.h>

namespace quenrith::optimizer {
namespace {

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
  // The read ends at end of file only because both write ends, descriptor 2's and fds[1], were
  // given up above.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) captured.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(captured, "[Bayes init 1/5] LlamaCpp/Q4_K_M/8 threads/0 gpu_layers \u2192 19.2 tok/s\n\n");
}

}  // namespace
}  // namespace quenrith::optimizer
