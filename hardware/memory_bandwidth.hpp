// memory_bandwidth: the sustained read bandwidth of this machine's main memory, measured.
//
// Decoding a language model reads every weight once per token, so its speed on a processor is
// bounded by how fast all cores together can stream memory. The measurement fills a buffer
// several times the last-level cache (so the caches cannot serve it), then every core reads
// its own share of it in a pass; the best pass counts, because other work on the machine can
// only slow a pass down. Then one thread reads the whole buffer alone: a single core cannot keep
// enough reads in flight to draw what all of them do, and a decoding thread is held to that. It takes a fraction of a second and blocks the calling thread while
// its worker threads run. Nothing is cached here (optimizer/prediction/machine_record.hpp keeps it).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace quenrith::hardware {

struct BandwidthOptions {
  std::uint64_t buffer_bytes = 0;  // 0: chosen from the last-level cache (bandwidth_buffer_bytes)
  std::uint32_t threads = 0;       // 0: every usable core
  std::uint32_t max_passes = 5;
  std::uint32_t max_single_core_passes = 3;
  // No pass starts that would likely end after this much time since the start.
  std::chrono::milliseconds time_limit{900};
};

struct BandwidthMeasurement {
  double gb_per_s = 0.0;  // decimal gigabytes (10^9 bytes) per second, the best pass
  double single_core_gb_per_s = 0.0;  // the same, one thread reading
  std::uint64_t buffer_bytes = 0;
  std::uint32_t threads = 0;
  std::uint32_t passes = 0;  // timed read passes, all threads
  std::uint32_t single_core_passes = 0;
  double seconds = 0.0;      // the whole measurement, the buffer's filling included
  // Cores other processes kept busy while the passes ran, where it could be judged: other work
  // takes its share of the memory's bandwidth and of the cores.
  std::optional<double> other_busy_cores;
};

// Errors: the buffer cannot be mapped ("cannot map {n} MiB for the bandwidth measurement: ...").
core::Result<BandwidthMeasurement> measure_read_bandwidth(const BandwidthOptions& options = {});

// Four times the last-level cache, at least 64 MiB and at most 512 MiB, and never more than an
// eighth of the available memory (but at least 16 MiB); 256 MiB when the cache size is unknown.
// The ceiling keeps the measurement under a second: a virtual machine reports the host socket's
// whole shared cache (hundreds of MiB), of which it sees only a share.
std::uint64_t bandwidth_buffer_bytes(std::optional<std::uint64_t> last_level_cache, std::uint64_t available_bytes);

// The largest cache of the highest level listed under `cache_directory` (index*/level, size).
std::optional<std::uint64_t> last_level_cache_bytes(
    const std::filesystem::path& cache_directory = "/sys/devices/system/cpu/cpu0/cache");

// A sysfs cache size: digits with an optional K, M or G suffix ("32K", "480M").
std::optional<std::uint64_t> parse_cache_size(std::string_view text);

}  // namespace quenrith::hardware
