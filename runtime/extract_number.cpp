/*
 * Finds a number by cutting the text at a marker and parsing the last word before the cut.
 */
#include "runtime/extract_number.hpp"

#include <string>
#include <vector>

#include "core/decimal.hpp"
#include "core/text.hpp"

namespace quenrith::runtime {

std::optional<double> extract_f64_before(std::string_view s, std::string_view marker) {
  const std::size_t at = s.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> pieces = core::split_white_space(s.substr(0, at));
  // A marker at the very start, or after white space alone, leaves no piece for back().
  if (pieces.empty()) return std::nullopt;
  return core::parse_f64(pieces.back());
}

}  // namespace quenrith::runtime
