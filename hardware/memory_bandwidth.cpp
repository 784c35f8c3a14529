#include "hardware/memory_bandwidth.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/cpu_load.hpp"
#include "hardware/core_count.hpp"
#include "hardware/mem.hpp"
#include "hardware/text_file.hpp"
#include "hardware/unsigned_decimal.hpp"
#include "platform/os_error.hpp"

namespace quenrith::hardware {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1ull << 20;

// An anonymous private mapping, unmapped when it goes out of scope.
class Mapping {
 public:
  explicit Mapping(std::uint64_t bytes) : bytes_(bytes) {
    void* address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address != MAP_FAILED) {
      data_ = static_cast<std::uint64_t*>(address);
      // Huge pages spare the page walks that would otherwise be measured with the reads.
      (void)::madvise(address, bytes, MADV_HUGEPAGE);
    } else {
      error_ = errno;
    }
  }
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, bytes_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  std::uint64_t* data() const { return data_; }
  int error() const { return error_; }

 private:
  std::uint64_t bytes_;
  std::uint64_t* data_ = nullptr;
  int error_ = 0;
};

// Runs `work(begin, end)` on `threads` threads over equal shares of [0, words).
template <class Work>
void in_parallel(std::uint32_t threads, std::uint64_t words, Work work) {
  std::vector<std::jthread> workers;
  workers.reserve(threads);
  for (std::uint32_t t = 0; t < threads; ++t) {
    workers.emplace_back([=] { work(words * t / threads, words * (t + 1) / threads); });
  }
}

// Four independent sums keep several loads in flight; the total is stored so that the
// compiler cannot drop the reads.
std::uint64_t read_share(const std::uint64_t* data, std::uint64_t begin, std::uint64_t end) {
  std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::uint64_t i = begin;
  for (; i + 4 <= end; i += 4) {
    s0 += data[i];
    s1 += data[i + 1];
    s2 += data[i + 2];
    s3 += data[i + 3];
  }
  for (; i < end; ++i) s0 += data[i];
  return s0 + s1 + s2 + s3;
}

}  // namespace

std::uint64_t bandwidth_buffer_bytes(std::optional<std::uint64_t> last_level_cache, std::uint64_t available_bytes) {
  const std::uint64_t wanted =
      last_level_cache ? std::clamp<std::uint64_t>(*last_level_cache * 4, 64 * kMiB, 512 * kMiB) : 256 * kMiB;
  const std::uint64_t room = std::max<std::uint64_t>(available_bytes / 8, 16 * kMiB);
  // Whole 4 KiB pages, so that every thread's share is a whole number of words.
  return std::min(wanted, room) & ~std::uint64_t{4095};
}

core::Result<BandwidthMeasurement> measure_read_bandwidth(const BandwidthOptions& options) {
  const auto started = Clock::now();
  const auto since_start = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  const std::uint32_t threads = std::max<std::uint32_t>(options.threads != 0 ? options.threads : cpu::usable_core_count(), 1);
  const std::uint64_t bytes =
      options.buffer_bytes != 0
          ? options.buffer_bytes & ~std::uint64_t{7}
          : bandwidth_buffer_bytes(last_level_cache_bytes(), mem::detect().available_mb * kMiB);
  if (bytes == 0) return core::fail("the bandwidth measurement needs a buffer of at least 8 bytes");

  Mapping buffer(bytes);
  if (buffer.data() == nullptr) {
    return core::fail(platform::os_error(buffer.error())
                          .context(fmt::format("cannot map {} MiB for the bandwidth measurement", bytes / kMiB)));
  }
  std::uint64_t* data = buffer.data();
  const std::uint64_t words = bytes / sizeof(std::uint64_t);
  // Each thread writes its own share first, so the pages exist (the zero page would be read
  // from the cache) and sit near the core that reads them.
  in_parallel(threads, words, [data](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t i = begin; i < end; ++i) data[i] = i;
  });

  BandwidthMeasurement result;
  result.buffer_bytes = bytes;
  result.threads = threads;
  const double limit = std::chrono::duration<double>(options.time_limit).count();
  std::atomic<std::uint64_t> sink{0};
  // Timed passes of `readers` threads: the first always runs, later ones only when they fit
  // `until` seconds from the start. Returns the best rate and counts the passes.
  const auto best_of_passes = [&](std::uint32_t readers, std::uint32_t max_passes, double until,
                                  std::uint32_t& passes) {
    double best = 0.0;
    double longest_pass = 0.0;
    for (std::uint32_t pass = 0; pass < std::max<std::uint32_t>(max_passes, 1); ++pass) {
      if (pass > 0 && since_start() + longest_pass > until) break;
      const auto pass_start = Clock::now();
      in_parallel(readers, words, [data, &sink](std::uint64_t begin, std::uint64_t end) {
        sink.fetch_add(read_share(data, begin, end), std::memory_order_relaxed);
      });
      const double seconds = std::chrono::duration<double>(Clock::now() - pass_start).count();
      longest_pass = std::max(longest_pass, seconds);
      ++passes;
      if (seconds > 0.0) best = std::max(best, static_cast<double>(bytes) / seconds / 1e9);
    }
    return best;
  };
  // One core alone takes up to `threads` times as long per pass: it gets the last third.
  const auto before = platform::sample_load();
  result.gb_per_s = best_of_passes(threads, options.max_passes, limit * 2.0 / 3.0, result.passes);
  result.single_core_gb_per_s =
      best_of_passes(1, options.max_single_core_passes, limit, result.single_core_passes);
  const auto after = platform::sample_load();
  if (before && after) result.other_busy_cores = platform::other_busy_cores(*before, *after);
  result.seconds = since_start();
  if (!(result.gb_per_s > 0.0) || !(result.single_core_gb_per_s > 0.0)) {
    return core::fail("the bandwidth measurement took no measurable time");
  }
  return result;
}

std::optional<std::uint64_t> parse_cache_size(std::string_view text) {
  text = core::trim(text);
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': unit = 1ull << 10; break;
      case 'M': unit = 1ull << 20; break;
      case 'G': unit = 1ull << 30; break;
      default: break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  const auto value = parse_u64(text);
  if (!value || *value > (~std::uint64_t{0}) / unit) return std::nullopt;
  return *value * unit;
}

std::optional<std::uint64_t> last_level_cache_bytes(const std::filesystem::path& cache_directory) {
  std::error_code error;
  std::filesystem::directory_iterator entries(cache_directory, error);
  if (error) return std::nullopt;
  std::uint64_t highest_level = 0;
  std::optional<std::uint64_t> largest;
  for (const auto& entry : entries) {
    if (!entry.path().filename().string().starts_with("index")) continue;
    const auto level_text = read_text_file(entry.path() / "level");
    const auto size_text = read_text_file(entry.path() / "size");
    if (!level_text || !size_text) continue;
    const auto level = parse_u64(core::trim(*level_text));
    const auto size = parse_cache_size(*size_text);
    if (!level || !size) continue;
    if (*level > highest_level) {
      highest_level = *level;
      largest = size;
    } else if (*level == highest_level) {
      largest = std::max(*largest, *size);
    }
  }
  return largest;
}

}  // namespace quenrith::hardware
