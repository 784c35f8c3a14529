// cpu_flags: the processor's feature flags as the kernel lists them, which decide which of a
// runtime's kernels run (AVX2, AVX-512, VNNI, NEON) and so tell whether kernel figures measured
// earlier still hold.
//
// Read from /proc/cpuinfo: the first "flags" line (x86) or "Features" line (ARM), its words in
// the order given, separated by single spaces. Reads the file at each call; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quenrith::hardware {

// The words of the first "flags" or "Features" line of a /proc/cpuinfo text, joined by single
// spaces; empty when there is none.
std::string parse_cpu_flags(std::string_view cpuinfo);

// This machine's flags; empty when /proc/cpuinfo cannot be read or lists none.
std::string detect_cpu_flags(const std::filesystem::path& cpuinfo_path = "/proc/cpuinfo");

}  // namespace quenrith::hardware
