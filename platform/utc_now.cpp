/*
 * Formats the system clock's current second as fixed-width UTC text.
 */
#include "platform/utc_now.hpp"

#include <ctime>

#include <fmt/format.h>

namespace quenrith::platform {

std::string utc_now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  // `tm_year` counts from 1900 and `tm_mon` from 0.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour, parts.tm_min, parts.tm_sec);
}

}  // namespace quenrith::platform
