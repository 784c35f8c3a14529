// How busy the processors are: the share of time they spent outside idle over a short window,
// from the kernel's counters in /proc/stat (the load average lags by a minute and counts
// waiting on disks).
//
// Blocks the calling thread for the window. Safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quenrith::platform {

// Other work keeping more than this many cores busy makes timings taken beside it unreliable.
inline constexpr double kDisturbingBusyCores = 0.5;

// Busy processor time per second of the window, in cores (2.0: two cores kept busy); absent
// when /proc/stat cannot be read.
std::optional<double> busy_cores(std::chrono::milliseconds window);

// The same from two readings of /proc/stat's first line ("cpu  user nice system idle iowait
// ..."), for tests; absent when either cannot be read or no time passed.
std::optional<double> busy_cores_between(std::string_view before, std::string_view after, unsigned online_cores);

// One reading of the processor time spent by the whole machine (/proc/stat's first line), by
// this process and by its children that have ended, for telling other work apart from the
// tools this process runs and waits for.
struct LoadSample {
  std::string stat;        // /proc/stat's text
  double own_cpu_s = 0.0;  // this process's and its ended children's user and system time
  std::chrono::steady_clock::time_point at;
};

// Absent when /proc/stat or the process's usage cannot be read.
std::optional<LoadSample> sample_load();

// Cores kept busy by other processes between two samples: the machine's busy time less this
// process's own and its ended children's, per second between the samples. Absent when either
// sample is unreadable or they lie less than `shortest` apart (the kernel counts in ticks of a
// hundredth of a second, too coarse to judge a shorter window).
std::optional<double> other_busy_cores(const LoadSample& before, const LoadSample& after,
                                       std::chrono::milliseconds shortest = std::chrono::milliseconds(200));

// The same from the parts, for tests: busy ticks of `ticks_per_second` from the two /proc/stat
// texts, less `own_cpu_s`, over `wall_s`.
std::optional<double> other_busy_cores_between(std::string_view before, std::string_view after, long ticks_per_second,
                                               double own_cpu_s, double wall_s);

}  // namespace quenrith::platform
