#include "core/text_format.hpp"

#include <cmath>

#include <fmt/format.h>

namespace quenrith::core {

std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  return fmt::format("{:.{}f}", value, decimals);
}

}  // namespace quenrith::core
