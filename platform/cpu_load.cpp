/*
 * Works out how many cores are busy from the growth of the /proc/stat counters between two
 * readings. busy_cores takes both readings around a sleep and scales the busy share by the cores
 * online. sample_load and other_busy_cores leave the timing to the caller and subtract this
 * process's own processor time. The arithmetic sits in functions that take texts and numbers, so
 * it can be checked without a live system.
 */
#include "platform/cpu_load.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <thread>

#include "core/text.hpp"
#include "platform/file_read.hpp"

namespace quenrith::platform {
namespace {

struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;  // idle and waiting for input/output
};

// Accepts only a first line named exactly cpu, the sum over all cores, with at least four
// counters. Counters missing after the fourth add nothing.
std::optional<CpuTimes> parse_cpu_line(std::string_view stat) {
  const auto lines = core::split_lines(stat);
  if (lines.empty()) return std::nullopt;
  const auto fields = core::split_white_space(lines.front());
  if (fields.size() < 5 || fields[0] != "cpu") return std::nullopt;
  CpuTimes times;
  // user nice system idle iowait irq softirq steal; guest time is already inside user.
  for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), value);
    // from_chars stops at the first character that is not a digit without reporting an error, so
    // the end is checked too; otherwise 4x would pass as 4.
    if (error != std::errc() || end != fields[i].data() + fields[i].size()) return std::nullopt;
    times.total += value;
    if (i == 4 || i == 5) times.idle += value;
  }
  return times;
}

std::optional<std::string> read_stat() {
  auto text = read_whole_file("/proc/stat", 1 << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

double cpu_seconds(const rusage& usage) {
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

std::optional<double> busy_cores_between(std::string_view before, std::string_view after, unsigned online_cores) {
  const auto a = parse_cpu_line(before);
  const auto b = parse_cpu_line(after);
  // The counters are unsigned, so a step backwards would wrap to a huge difference. Equal totals
  // are refused as well, because the total is the divisor below.
  if (!a || !b || b->total <= a->total || b->idle < a->idle) return std::nullopt;
  const double total = static_cast<double>(b->total - a->total);
  const double idle = static_cast<double>(b->idle - a->idle);
  // 400 ticks passed, 120 of them idle, on 2 cores: 280 / 400 * 2 = 1.4.
  return (total - idle) / total * static_cast<double>(online_cores);
}

std::optional<double> busy_cores(std::chrono::milliseconds window) {
  const auto before = read_stat();
  std::this_thread::sleep_for(window);
  const auto after = read_stat();
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (!before || !after || online <= 0) return std::nullopt;
  return busy_cores_between(*before, *after, static_cast<unsigned>(online));
}

std::optional<LoadSample> sample_load() {
  rusage self{};
  rusage children{};
  // Children count only once they have ended and been waited for. Take the second sample after
  // waiting for a tool, or its time is taken for other work.
  if (::getrusage(RUSAGE_SELF, &self) != 0 || ::getrusage(RUSAGE_CHILDREN, &children) != 0) return std::nullopt;
  auto stat = read_stat();
  if (!stat) return std::nullopt;
  return LoadSample{std::move(*stat), cpu_seconds(self) + cpu_seconds(children), std::chrono::steady_clock::now()};
}

std::optional<double> other_busy_cores_between(std::string_view before, std::string_view after, long ticks_per_second,
                                               double own_cpu_s, double wall_s) {
  const auto a = parse_cpu_line(before);
  const auto b = parse_cpu_line(after);
  // Equal totals are fine here, since the divisor is wall_s. Written as !(wall_s > 0.0), the test
  // also refuses NaN.
  if (!a || !b || b->total < a->total || b->idle < a->idle || ticks_per_second <= 0 || !(wall_s > 0.0)) {
    return std::nullopt;
  }
  const double busy_ticks = static_cast<double>(b->total - a->total) - static_cast<double>(b->idle - a->idle);
  const double busy_s = std::max(0.0, busy_ticks) / static_cast<double>(ticks_per_second);
  // 280 busy ticks at 100 per second are 2.8 s; less 1.8 s of its own, over 2 s, that leaves 0.5
  // cores.
  return std::max(0.0, busy_s - own_cpu_s) / wall_s;
}

std::optional<double> other_busy_cores(const LoadSample& before, const LoadSample& after,
                                       std::chrono::milliseconds shortest) {
  const auto wall = after.at - before.at;
  if (wall < shortest) return std::nullopt;
  return other_busy_cores_between(before.stat, after.stat, ::sysconf(_SC_CLK_TCK), after.own_cpu_s - before.own_cpu_s,
                                  std::chrono::duration<double>(wall).count());
}

}  // namespace quenrith::platform
