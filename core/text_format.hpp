// Fixed-point number text for progress lines and reprs.
#pragma once

#include <string>

namespace quenrith::core {

// `value` with exactly `decimals` digits after the point, correctly rounded (41.46 -> "41.5"
// with one decimal); NaN is "NaN", infinities "inf" and "-inf".
std::string format_fixed(double value, int decimals);

}  // namespace quenrith::core
