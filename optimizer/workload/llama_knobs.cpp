/*
 * Gives the knobs the words llama.cpp's flags take and checks a tensor split as text, without
 * converting its numbers.
 */
#include "optimizer/workload/llama_knobs.hpp"

#include <algorithm>

namespace quenrith::optimizer {

std::string_view to_text(KvCacheType type) { return type == KvCacheType::Q8_0 ? "q8_0" : "f16"; }

std::string_view flash_attention_flag(const std::optional<bool>& flash_attention) {
  if (!flash_attention) return "auto";
  return *flash_attention ? "on" : "off";
}

bool valid_tensor_split(std::string_view text) {
  std::size_t entries = 0;
  bool any_above_zero = false;
  std::size_t start = 0;
  // The bound is inclusive so that the empty entry after a trailing comma is seen: for "1," the
  // second pass starts at 2, the text's size, and fails.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string_view entry = text.substr(start, end - start);
    if (entry.empty() || entry.size() > 12) return false;
    for (const char c : entry) {
      if (c < '0' || c > '9') return false;
      if (c != '0') any_above_zero = true;
    }
    if (++entries > 16) return false;
    start = end + 1;
  }
  return any_above_zero;
}

}  // namespace quenrith::optimizer
