// The host processor: brand text, usable logical CPUs and widest vector-instruction level.
//
// Detection never fails: each source that is missing or unreadable gives way to the next, and
// the last resort is a fixed value. The CPUID decoding takes the instruction as a function
// (`CpuidQuery`), so any processor's registers can be replayed; `native_cpuid` runs the real
// instruction. Nothing is cached: every call reads its sources again. All functions are safe to
// call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.hpp"

namespace quenrith::hardware::cpu {

struct CpuidRegisters {
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
};

// Executes CPUID for a leaf and sub-leaf.
using CpuidQuery = std::function<CpuidRegisters(std::uint32_t leaf, std::uint32_t subleaf)>;

// The processor's own CPUID (all zeros on a processor without the instruction).
CpuidRegisters native_cpuid(std::uint32_t leaf, std::uint32_t subleaf);

// brand, core_count (core_count.hpp) and simd_level of this machine.
core::CpuInfo detect();

// The CPUID brand string, else the first "model name" of /proc/cpuinfo, else "Unknown".
std::string detect_brand();
std::string detect_brand(const CpuidQuery& cpuid, const std::filesystem::path& cpuinfo_path);

// The brand string of the extended leaves 0x80000002 to 0x80000004, up to its first zero byte,
// trimmed; "Invalid Processor Brand String" when those bytes are not UTF-8; empty when the
// processor lacks the leaves.
std::string brand_from_cpuid(const CpuidQuery& cpuid);

// The text after the first ":" of the first line starting with "model name", trimmed (possibly
// empty). Absent without such a line, or when that line has no ":".
std::optional<std::string> parse_proc_cpuinfo_brand(std::string_view text);

// AVX512 (leaf 7 EBX bit 16), else AVX2 (leaf 7 EBX bit 5), else AVX (leaf 1 ECX bit 28), else
// None. A leaf above the highest basic leaf (leaf 0 EAX) is never read. Whether the operating
// system enabled the wider registers is not consulted.
core::SimdLevel detect_simd();
core::SimdLevel simd_level_from_cpuid(const CpuidQuery& cpuid);

}  // namespace quenrith::hardware::cpu
