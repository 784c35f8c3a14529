#include "core/progress.hpp"

#include <cerrno>


#include <unistd.h>

namespace quenrith::core {

void StderrLineSink::line(std::string_view text) {
  std::string whole;
  whole.reserve(text.size() + 1);
  whole.append(text);
  whole.push_back('\n');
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


}  // namespace quenrith::core
