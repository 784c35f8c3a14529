/*
 * Reads a bound in seconds from the environment and turns it into milliseconds, with a fixed
 * default when the text gives no usable number. The three public limits share one reader and
 * differ in the variable and default they pass.
 */
#include "platform/time_bound.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/decimal.hpp"

namespace quenrith::platform {
namespace {

constexpr double kMaxSeconds = 1e9;

std::chrono::milliseconds limit_from_environment(std::string_view variable, std::chrono::seconds fallback) {
  const char* text = std::getenv(std::string(variable).c_str());
  std::optional<double> seconds;
  if (text != nullptr) seconds = core::parse_f64(core::trim(text));
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0.0) return fallback;
  // Capping before the scaling keeps the product within the integer type, and rounding up keeps a
  // tiny positive value from becoming zero: 0.0001 s is 0.1 ms, which gives 1 ms.
  const double milliseconds = std::ceil(std::min(*seconds, kMaxSeconds) * 1000.0);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(milliseconds));
}

}  // namespace

std::chrono::milliseconds benchmark_time_limit() {
  return limit_from_environment(kBenchTimeoutVariable, kDefaultBenchTimeout);
}

std::chrono::milliseconds tool_time_limit() { return limit_from_environment(kToolTimeoutVariable, kDefaultToolTimeout); }

std::chrono::milliseconds server_ready_limit() {
  return limit_from_environment(kServerReadyVariable, kDefaultServerReady);
}

std::string timed_out_reason(std::string_view tool, std::chrono::milliseconds limit, std::string_view variable) {
  return fmt::format("{} did not finish within {} s and was stopped with its process group ({} sets the limit)",
                     tool, static_cast<double>(limit.count()) / 1000.0, variable);
}

}  // namespace quenrith::platform
