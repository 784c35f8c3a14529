/*
 * Turns a number of seconds from the environment into the millisecond bound for child processes,
 * and words the failure of a run that exceeds it.
 */
#include "runtime/time_bound.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"
#include "runtime/extract_number.hpp"

namespace quenrith::runtime {
namespace {

// Keeps the cast to an integer count in range: 1e30 seconds becomes 1e9, which is 1e12
// milliseconds.
constexpr double kMaxSeconds = 1e9;

}  // namespace

std::chrono::milliseconds benchmark_time_limit() {
  const char* text = std::getenv(std::string(kBenchTimeoutVariable).c_str());
  std::optional<double> seconds;
  if (text != nullptr) seconds = parse_f64(core::trim(text));
  // The finite check must come before the cap below, or "inf" would become the maximum instead of
  // the default.
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0.0) return kDefaultBenchTimeout;
  // Rounding up keeps tiny values from becoming a bound of zero: 0.0001 s is 0.1 ms and gives 1
  // ms.
  const double milliseconds = std::ceil(std::min(*seconds, kMaxSeconds) * 1000.0);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(milliseconds));
}

std::string timed_out_reason(std::string_view tool, std::chrono::milliseconds limit) {
  return fmt::format("{} did not finish within {} s and was stopped with its process group ({} sets the limit)",
                     tool, static_cast<double>(limit.count()) / 1000.0, kBenchTimeoutVariable);
}

}  // namespace quenrith::runtime
