#include "core/progress.hpp"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace quenrith::core {

namespace {

// Writes all of `whole` to standard error in one write where it can.
void write_stderr(const std::string& whole) {
  // One write carries the whole line; the loop only resumes after a signal or a short write,
  // which a line of this size on a pipe or terminal does not produce in practice.
  const char* data = whole.data();
  std::size_t left = whole.size();
  while (left > 0) {
    const ssize_t written = ::write(2, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken stderr loses the line; progress output is best effort
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

constexpr std::string_view kClearLine = "\r\x1b[K";

}  // namespace

StderrLineSink::StderrLineSink() : terminal_(::isatty(2) == 1) {}

void StderrLineSink::line(std::string_view text) {
  std::string whole;
  if (status_shown_.exchange(false)) whole.append(kClearLine);
  whole.append(text);
  whole.push_back('\n');
  write_stderr(whole);
}

void StderrLineSink::status(std::string_view text) {
  if (!terminal_) {
    line(text);
    return;
  }
  std::string whole(kClearLine);
  whole.append(text);
  write_stderr(whole);
  status_shown_ = true;
}


}  // namespace quenrith::core
