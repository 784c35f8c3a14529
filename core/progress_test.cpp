#include "core/progress.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace quenrith::core {
namespace {

// Redirects file descriptor 2 into a pipe whose reader keeps draining it, so that writers never
// block on a full pipe; `finish` restores stderr and returns everything written meanwhile.
class CapturedStderr {
 public:
  CapturedStderr() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end_ = fds[0];
    saved_ = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    reader_ = std::thread([this] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(read_end_, buffer, sizeof buffer)) > 0;) {
        captured_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  std::string finish() {
    ::dup2(saved_, 2);
    ::close(saved_);
    reader_.join();
    ::close(read_end_);
    return captured_;
  }

 private:
  int read_end_ = -1;
  int saved_ = -1;
  std::thread reader_;
  std::string captured_;
};

TEST(StderrLineSink, WritesTheLineAndItsLineFeed) {
  CapturedStderr stderr_capture;
  StderrLineSink sink;
  sink.line("[Bayes init 1/5] LlamaCpp/Q4_K_M/8 threads/0 gpu_layers \u2192 19.2 tok/s");
  sink.line("");
  EXPECT_EQ(stderr_capture.finish(), "[Bayes init 1/5] LlamaCpp/Q4_K_M/8 threads/0 gpu_layers \u2192 19.2 tok/s\n\n");
}

TEST(StderrLineSink, LinesFromConcurrentWritersNeverInterleave) {
  constexpr int kWriters = 8;
  constexpr int kLinesEach = 300;
  CapturedStderr stderr_capture;
  {
    StderrLineSink sink;  // one sink shared by every writer, as the benchmark workers share it
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&sink, w] {
        // Lines of different lengths, long enough that a split write would show.
        const std::string body(static_cast<std::size_t>(100 + 37 * w), static_cast<char>('a' + w));
        for (int i = 0; i < kLinesEach; ++i) sink.line("[writer " + std::to_string(w) + "] " + body);
      });
    }
  }
  const std::string captured = stderr_capture.finish();

  std::map<std::string, int> counts;
  std::size_t start = 0;
  while (start < captured.size()) {
    const std::size_t end = captured.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
    ++counts[captured.substr(start, end - start)];
    start = end + 1;
  }
  ASSERT_EQ(counts.size(), static_cast<std::size_t>(kWriters)) << "a line was cut or mixed with another";
  for (int w = 0; w < kWriters; ++w) {
    const std::string line =
        "[writer " + std::to_string(w) + "] " + std::string(static_cast<std::size_t>(100 + 37 * w), static_cast<char>('a' + w));
    EXPECT_EQ(counts[line], kLinesEach) << "writer " << w;
  }
}

}  // namespace
}  // namespace quenrith::core
