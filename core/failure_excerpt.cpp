#include "core/failure_excerpt.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/utf8.hpp"

namespace quenrith::core {
namespace {

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Does `line` contain the lower-case ASCII `word` in any case? Searched in place: one line may be
// the whole of a flooding tool's output.
bool mentions(std::string_view line, std::string_view word) {
  return std::search(line.begin(), line.end(), word.begin(), word.end(),
                     [](char a, char b) { return lowered(a) == b; }) != line.end();
}

bool says_failure(std::string_view line) { return mentions(line, "error") || mentions(line, "fail"); }

}  // namespace

std::string failure_excerpt(std::string_view bytes, std::size_t limit) {
  const std::string text = lossy_utf8(bytes);
  std::vector<std::string_view> lines;
  for (const std::string_view line : split_lines(text)) {
    if (!trim(line).empty()) lines.push_back(line);
  }
  std::vector<std::string_view> failing;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(failing), says_failure);
  // The last complaints lie closest to why the tool stopped: a traceback ends with its exception.
  const std::vector<std::string_view>& quoted = failing.empty() ? lines : failing;
  const std::size_t first = quoted.size() > kFailureLines ? quoted.size() - kFailureLines : 0;
  std::string joined;
  for (std::size_t i = first; i < quoted.size(); ++i) {
    if (i > first) joined += '\n';
    // Lines keep their indentation; one longer than the whole quote is cut on its own first, so
    // a flood is not copied again.
    joined += quoted[i].size() > limit ? output_excerpt(quoted[i], limit) : std::string(quoted[i]);
  }
  return output_excerpt(joined, limit);
}

}  // namespace quenrith::core
