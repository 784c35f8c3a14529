// Progress lines: where the optimiser's standard-error lines go.
//
// Every event is one complete line. Producers hand a sink the line's text without its line feed;
// `StderrLineSink` appends the line feed and writes the whole line with a single write, so lines
// from concurrent writers never interleave mid-line. `CapturingLineSink` keeps the lines for tests.
// A sink is owned by the caller and outlives the call it is passed to; sinks are not thread-safe
// unless stated (the stderr sink is, since it holds no state).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenrith::core {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // `text` is one line without its line feed.
  virtual void line(std::string_view text) = 0;
};

// Writes each line to file descriptor 2 as one write of the text and its line feed.
class StderrLineSink final : public LineSink {
 public:
  void line(std::string_view text) override;
};

// Keeps every line, in order, without line feeds.
class CapturingLineSink final : public LineSink {
 public:
  void line(std::string_view text) override { lines_.emplace_back(text); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Discards every line (benchmarks, callers that want silence).
class NullLineSink final : public LineSink {
 public:
  void line(std::string_view) override {}
};

}  // namespace quenrith::core
