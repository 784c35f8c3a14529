// The median of a set of figures: the middle one, or the mean of the two middle ones. Every
// measured figure the system reports is a median of repeated runs.
#pragma once

#include <algorithm>
#include <vector>

namespace quenrith::core {

// `values` must not be empty.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace quenrith::core
