/*
 * Checks the cache-size parsing, the last-level cache lookup, the choice of a buffer size and the
 * read bandwidth measurement itself. The first three compare exact results, the cache lookup
 * working on a made-up sysfs tree in a temporary directory. The measurement runs on the real
 * machine, so its speeds are only held between wide limits, while buffer size, thread count and
 * pass counts are checked against the options.
 */
#include "hardware/memory_bandwidth.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "tests/kit/temp_dir.hpp"

namespace quenrith::hardware {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kPlenty = 64ull << 30;

TEST(CacheSize, SysfsSizesWithTheirUnits) {
  // K, M and G are powers of 1024 and a bare number is bytes. A missing number, an unknown unit, a
  // sign or a figure beyond 64 bits gives no value.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"32K\n", 32ull << 10}, {"480M", 480ull << 20}, {"1G", 1ull << 30}, {"4096", 4096},
      {"", std::nullopt},     {"M", std::nullopt},     {"12X", std::nullopt},
      {"-4K", std::nullopt},  {"99999999999999999999K", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_cache_size(text), bytes);
  }
}

// Indexes 3 and 4 share level 3, so the larger, 32M, wins over 30M. Index 5 has the biggest size
// and the highest index, but its unreadable level keeps it out.
TEST(CacheSize, TheLargestCacheOfTheHighestLevelIsTheLastOne) {
  testing::TempDir sysfs;
  sysfs.write("index0/level", "1\n");
  sysfs.write("index0/size", "48K\n");
  sysfs.write("index2/level", "2\n");
  sysfs.write("index2/size", "2048K\n");
  sysfs.write("index3/level", "3\n");
  sysfs.write("index3/size", "30M\n");
  sysfs.write("index4/level", "3\n");
  sysfs.write("index4/size", "32M\n");
  sysfs.write("index5/level", "garbage\n");
  sysfs.write("index5/size", "900M\n");
  EXPECT_EQ(last_level_cache_bytes(sysfs.path()), 32 * kMiB);
  EXPECT_EQ(last_level_cache_bytes(sysfs.path() / "missing"), std::nullopt);
}

TEST(BandwidthBuffer, SeveralCachesLargeWithinBounds) {
  struct Case {
    std::optional<std::uint64_t> cache;
    std::uint64_t available;
    std::uint64_t buffer;
  };
  // The limit from free memory outranks the 64 MiB floor: with nothing free the buffer still comes
  // to 16 MiB, the smallest size expected here.
  const Case cases[] = {
      {32 * kMiB, kPlenty, 128 * kMiB},   // four times the cache
      {4 * kMiB, kPlenty, 64 * kMiB},     // never under the floor
      {480 * kMiB, kPlenty, 512 * kMiB},  // a host socket's cache seen from a virtual machine
      {std::nullopt, kPlenty, 256 * kMiB},
      {32 * kMiB, 512 * kMiB, 64 * kMiB},  // an eighth of what is free
      {32 * kMiB, 0, 16 * kMiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bandwidth_buffer_bytes(c.cache, c.available), c.buffer);
  }
}

TEST(MeasureReadBandwidth, ReadsTheWholeBufferEveryPassWithinTheTimeLimit) {
  const BandwidthOptions options{.buffer_bytes = 16 * kMiB, .threads = 2, .max_passes = 3,
                                 .time_limit = std::chrono::milliseconds(2000)};
  const auto measured = measure_read_bandwidth(options);
  ASSERT_TRUE(measured.has_value()) << measured.error().chain_text();
  EXPECT_EQ(measured->buffer_bytes, 16 * kMiB);
  EXPECT_EQ(measured->threads, 2u);
  EXPECT_GE(measured->passes, 1u);
  // The time limit may end the run before the third pass, so a slow machine can report fewer.
  EXPECT_LE(measured->passes, 3u);
  // Any machine reads faster than 100 MB/s and slower than 10 TB/s.
  EXPECT_GT(measured->gb_per_s, 0.1);
  EXPECT_LT(measured->gb_per_s, 10000.0);
  EXPECT_GE(measured->single_core_passes, 1u);
  EXPECT_GT(measured->single_core_gb_per_s, 0.1);
  EXPECT_LT(measured->single_core_gb_per_s, 10000.0);
}

TEST(MeasureReadBandwidth, AZeroTimeLimitStillRunsOnePass) {
  const BandwidthOptions options{.buffer_bytes = 4 * kMiB, .threads = 1, .max_passes = 5,
                                 .time_limit = std::chrono::milliseconds(0)};
  const auto measured = measure_read_bandwidth(options);
  ASSERT_TRUE(measured.has_value());
  // The limit cannot prevent the first pass, so there is a figure to report even with no time
  // allowed.
  EXPECT_EQ(measured->passes, 1u);
  EXPECT_EQ(measured->single_core_passes, 1u);
}

}  // namespace
}  // namespace quenrith::hardware
