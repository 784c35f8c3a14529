// Total and available RAM of the machine, in mebibytes (kibibytes / 1024, bytes / 1048576, the
// remainder discarded).
//
// /proc/meminfo is the source; when it cannot be read or has no usable "MemTotal:" line, the
// system-information call (sysinfo) is asked instead. Detection never fails and caches nothing.
// All functions are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/records.hpp"

namespace quenrith::hardware::mem {

core::RamInfo detect();
core::RamInfo detect(const std::filesystem::path& meminfo_path);

// MemTotal and MemAvailable (0 when that line is missing) of a /proc/meminfo text, each taken
// from the first line that reads as a number. Absent without a usable "MemTotal:" line.
std::optional<core::RamInfo> parse_proc_meminfo(std::string_view text);

// The second white-space-separated piece of a line as an unsigned decimal (optionally after
// "+"); the unit after it is not looked at.
std::optional<std::uint64_t> parse_meminfo_kb(std::string_view line);

// Total RAM, and free plus buffer RAM as "available": the kernel's system information has no
// figure for reclaimable page cache, so this errs on the low side. All zero if the call fails.
core::RamInfo detect_system_memory();

}  // namespace quenrith::hardware::mem
