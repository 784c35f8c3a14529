/*
 * Gathers the processor's brand, usable core count and vector level into one CpuInfo. The brand
 * and the vector level are each decoded by a function that takes the CPUID instruction as a
 * parameter, and a short overload binds it to native_cpuid. An empty string from brand_from_cpuid
 * is the signal that sends detect_brand on to the cpuinfo file.
 */
#include "hardware/cpu.hpp"

#include <array>
#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "hardware/core_count.hpp"
#include "hardware/text_file.hpp"

namespace quenrith::hardware::cpu {
namespace {

constexpr std::uint32_t kHighestExtendedLeaf = 0x80000000;
constexpr std::uint32_t kLastBrandLeaf = 0x80000004;
constexpr std::string_view kInvalidBrand = "Invalid Processor Brand String";
constexpr std::string_view kUnknownBrand = "Unknown";

bool bit(std::uint32_t value, int index) { return ((value >> index) & 1u) != 0; }

}  // namespace

CpuidRegisters native_cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
  CpuidRegisters r;
#if defined(__x86_64__) || defined(__i386__)
  // The macro assigns straight to the fields passed to it. The sub-leaf must be given because leaf
  // 7 is divided into sub-leaves.
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
  (void)leaf;
  (void)subleaf;
#endif
  return r;
}

std::string brand_from_cpuid(const CpuidQuery& cpuid) {
  // EAX of this leaf names the highest extended leaf. All-zero registers fail the comparison too,
  // so a processor without CPUID ends up with the cpuinfo text.
  if (cpuid(kHighestExtendedLeaf, 0).eax < kLastBrandLeaf) return {};
  // Three leaves of four 4-byte registers fill exactly these 48 bytes, so n never runs past the
  // end.
  std::array<char, 48> bytes{};
  std::size_t n = 0;
  for (std::uint32_t leaf = kHighestExtendedLeaf + 2; leaf <= kLastBrandLeaf; ++leaf) {
    const CpuidRegisters r = cpuid(leaf, 0);
    for (const std::uint32_t word : {r.eax, r.ebx, r.ecx, r.edx}) {
      // The lowest byte comes first: 0x65746E49 gives "Inte".
      for (int shift = 0; shift < 32; shift += 8) bytes[n++] = static_cast<char>((word >> shift) & 0xFFu);
    }
  }
  std::string_view text(bytes.data(), bytes.size());
  // Without a zero byte find returns npos, and substr then keeps all 48 characters.
  text = text.substr(0, text.find('\0'));
  // This text is not empty, so detect_brand returns it and does not turn to the file.
  if (!core::is_valid_utf8(text)) return std::string(kInvalidBrand);
  return std::string(core::trim(text));
}

std::optional<std::string> parse_proc_cpuinfo_brand(std::string_view text) {
  for (const std::string_view line : core::split_lines(text)) {
    if (!line.starts_with("model name")) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::string(core::trim(line.substr(colon + 1)));
  }
  return std::nullopt;
}

std::string detect_brand(const CpuidQuery& cpuid, const std::filesystem::path& cpuinfo_path) {
  std::string brand = brand_from_cpuid(cpuid);
  if (!brand.empty()) return brand;
  if (const auto text = read_text_file(cpuinfo_path)) {
    // An empty value after the colon counts as found and is returned as it is; only an absent one
    // leads to "Unknown".
    if (auto parsed = parse_proc_cpuinfo_brand(*text)) return *std::move(parsed);
  }
  return std::string(kUnknownBrand);
}

std::string detect_brand() { return detect_brand(native_cpuid, "/proc/cpuinfo"); }

core::SimdLevel simd_level_from_cpuid(const CpuidQuery& cpuid) {
  const std::uint32_t highest_leaf = cpuid(0, 0).eax;
  // Levels are tried from the widest down, so the first set bit decides. With a highest leaf of 5,
  // leaf 7 is skipped and the AVX bit of leaf 1 still counts.
  if (highest_leaf >= 7) {
    const std::uint32_t ebx = cpuid(7, 0).ebx;
    if (bit(ebx, 16)) return core::SimdLevel::AVX512;
    if (bit(ebx, 5)) return core::SimdLevel::AVX2;
  }
  if (highest_leaf >= 1 && bit(cpuid(1, 0).ecx, 28)) return core::SimdLevel::AVX;
  return core::SimdLevel::None;
}

core::SimdLevel detect_simd() { return simd_level_from_cpuid(native_cpuid); }

core::CpuInfo detect() {
  return core::CpuInfo{
      .core_count = usable_core_count(),
      .brand = detect_brand(),
      .simd_level = detect_simd(),
  };
}

}  // namespace quenrith::hardware::cpu
