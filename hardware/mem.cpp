/*
 * Reads the machine's RAM figures, preferring the meminfo text and falling back to sysinfo. Both
 * routes end in whole mebibytes, but they start from different units: kibibytes in the text,
 * multiples of mem_unit in the system call.
 */
#include "hardware/mem.hpp"

#include <sys/sysinfo.h>

#include "core/text.hpp"
#include "hardware/text_file.hpp"
#include "hardware/unsigned_decimal.hpp"

namespace quenrith::hardware::mem {
namespace {

constexpr std::uint64_t kKibPerMib = 1024;
constexpr std::uint64_t kBytesPerMib = 1024 * 1024;

}  // namespace

std::optional<std::uint64_t> parse_meminfo_kb(std::string_view line) {
  const auto pieces = core::split_white_space(line);
  if (pieces.size() < 2) return std::nullopt;
  return parse_u64(pieces[1]);
}

std::optional<core::RamInfo> parse_proc_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total_kb;
  std::optional<std::uint64_t> available_kb;
  for (const std::string_view line : core::split_lines(text)) {
    // A line that does not parse leaves its value empty, so a later line with the same label can
    // still supply it.
    if (!total_kb && line.starts_with("MemTotal:")) {
      total_kb = parse_meminfo_kb(line);
    } else if (!available_kb && line.starts_with("MemAvailable:")) {
      available_kb = parse_meminfo_kb(line);
    }
    if (total_kb && available_kb) break;
  }
  if (!total_kb) return std::nullopt;
  return core::RamInfo{.total_mb = *total_kb / kKibPerMib, .available_mb = available_kb.value_or(0) / kKibPerMib};
}

core::RamInfo detect_system_memory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return {};
  // A unit of 0 is taken as one byte, since multiplying by it would report no memory at all.
  const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  // The counts are widened to 64 bits before multiplying, so a 32-bit unsigned long cannot wrap.
  return core::RamInfo{
      .total_mb = static_cast<std::uint64_t>(info.totalram) * unit / kBytesPerMib,
      .available_mb = (static_cast<std::uint64_t>(info.freeram) + info.bufferram) * unit / kBytesPerMib,
  };
}

core::RamInfo detect(const std::filesystem::path& meminfo_path) {
  if (const auto text = read_text_file(meminfo_path)) {
    if (const auto ram = parse_proc_meminfo(*text)) return *ram;
  }
  return detect_system_memory();
}

core::RamInfo detect() { return detect("/proc/meminfo"); }

}  // namespace quenrith::hardware::mem
