/*
 * Covers the memory figures from the bottom up: one meminfo line, then a whole text, then
 * detection with its fallback. The parser tests use fixed strings, while the sysinfo checks run on
 * the real machine and so assert only relations between values.
 */
#include "hardware/mem.hpp"

#include <gtest/gtest.h>

#include "tests/kit/temp_dir.hpp"

namespace quenrith::hardware::mem {
namespace {

// A bare label fails for want of a second piece, whereas -42, 4.2 and lots are found but refused
// as unsigned decimals.
TEST(ParseMeminfoKb, SecondPieceAsUnsignedDecimal) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"MemTotal:       16318480 kB", 16318480},
      {"MemAvailable:\t9123456 kB", 9123456},
      {"MemTotal: +42 kB", 42},
      {"MemTotal: 42", 42},           // the unit is not needed
      {"MemTotal: 42 MB", 42},        // nor looked at
      {"MemTotal:", std::nullopt},
      {"MemTotal: -42 kB", std::nullopt},
      {"MemTotal: 4.2 kB", std::nullopt},
      {"MemTotal: lots kB", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(parse_meminfo_kb(line), expected) << line;
  }
}

TEST(ParseProcMeminfo, TotalAndAvailableInMebibytes) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;  // total, available
  };
  // Division drops the remainder: 16318480 / 1024 gives 15936 and 9123456 / 1024 gives 8909. A
  // total of 1023 kB therefore becomes 0 yet still counts as a result, unlike a missing or
  // unreadable total.
  const Case cases[] = {
      {"both", "MemTotal:       16318480 kB\nMemFree:          512000 kB\nMemAvailable:    9123456 kB\n",
       std::pair{15936u, 8909u}},
      {"available first", "MemAvailable:    2048 kB\nMemTotal:    4096 kB\n", std::pair{4u, 2u}},
      {"no MemAvailable", "MemTotal:       16318480 kB\nMemFree:     100 kB\n", std::pair{15936u, 0u}},
      {"below one MiB", "MemTotal:       1023 kB\nMemAvailable:  1023 kB\n", std::pair{0u, 0u}},
      {"exactly one MiB", "MemTotal:       1024 kB\n", std::pair{1u, 0u}},
      {"unusable total line", "MemTotal:  n/a kB\nMemAvailable: 1024 kB\n", std::nullopt},
      {"no total", "MemFree:  100 kB\nMemAvailable: 1024 kB\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto ram = parse_proc_meminfo(c.text);
    // This has to stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(ram.has_value(), c.expected.has_value()) << c.what;
    if (!ram) continue;
    EXPECT_EQ(ram->total_mb, c.expected->first) << c.what;
    EXPECT_EQ(ram->available_mb, c.expected->second) << c.what;
  }
}

TEST(DetectMemory, UsesTheFileElseTheSystemInformation) {
  quenrith::testing::TempDir dir;
  const auto file = dir.write("meminfo", "MemTotal:  8192 kB\nMemAvailable:  4096 kB\n");
  const core::RamInfo from_file = detect(file);
  EXPECT_EQ(from_file.total_mb, 8u);
  EXPECT_EQ(from_file.available_mb, 4u);

  const core::RamInfo system = detect_system_memory();
  // A failed sysinfo call returns zeros, and without this check the fallback comparisons below
  // could pass by matching 0 with 0.
  EXPECT_GT(system.total_mb, 0u);
  EXPECT_LE(system.available_mb, system.total_mb);
  // Unreadable or useless files fall back; the total does not change between calls.
  EXPECT_EQ(detect(dir.path() / "missing").total_mb, system.total_mb);
  // This file can be read but has no total, so it reaches the fallback through the parser's empty
  // result, not through a failed read.
  EXPECT_EQ(detect(dir.write("useless", "MemFree: 1 kB\n")).total_mb, system.total_mb);
}

TEST(DetectMemory, ThisMachineReportsSomeMemory) {
  // Uses the default path, so the assertions must hold whichever source answers.
  const core::RamInfo ram = detect();
  EXPECT_GT(ram.total_mb, 0u);
  EXPECT_LE(ram.available_mb, ram.total_mb);
}

}  // namespace
}  // namespace quenrith::hardware::mem
