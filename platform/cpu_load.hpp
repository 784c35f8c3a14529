// How busy the processors are: the share of time they spent outside idle over a short window,
// from the kernel's counters in /proc/stat (the load average lags by a minute and counts
// waiting on disks).
//
// Blocks the calling thread for the window. Safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace quenrith::platform {

// Busy processor time per second of the window, in cores (2.0: two cores kept busy); absent
// when /proc/stat cannot be read.
std::optional<double> busy_cores(std::chrono::milliseconds window);

// The same from two readings of /proc/stat's first line ("cpu  user nice system idle iowait
// ..."), for tests; absent when either cannot be read or no time passed.
std::optional<double> busy_cores_between(std::string_view before, std::string_view after, unsigned online_cores);

}  // namespace quenrith::platform
