// Progress lines: where the optimiser's standard-error lines go.
//
// A status line says where a long step stands ("[scoring 2/3] Q5_K_M slice 1/4 ... about 40 s
// left"); it is replaced by the next line or status where standard error is a terminal, and is a
// plain line where it is not (a log keeps every one).
//
// Every event is one complete line. Producers hand a sink the line's text without its line feed;
// `StderrLineSink` appends the line feed and writes the whole line with a single write, so lines
// from concurrent writers never interleave mid-line. `CapturingLineSink` keeps the lines for tests.
// A sink is owned by the caller and outlives the call it is passed to; sinks are not thread-safe
// unless stated (the stderr sink is, since it holds no state).
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace quenrith::core {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // `text` is one line without its line feed.
  virtual void line(std::string_view text) = 0;
  // A status line, by default a plain line.
  virtual void status(std::string_view text) { line(text); }
};

// Writes each line to file descriptor 2 as one write of the text and its line feed.
// On a terminal, a status is written after a carriage return and a clearing of the line, with no
// line feed, and the next line or status overwrites it. Thread-safe for lines; a status assumes
// one writer.
class StderrLineSink final : public LineSink {
 public:
  StderrLineSink();
  void line(std::string_view text) override;
  void status(std::string_view text) override;

 private:
  bool terminal_ = false;
  std::atomic<bool> status_shown_{false};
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
