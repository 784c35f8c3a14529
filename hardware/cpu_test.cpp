/*
 * Replays made-up processors through the CPUID decoders and checks the vector level, the brand
 * text and the order of fallbacks. FakeCpu answers from a table and records which leaves were
 * asked for, so a test can check both the result and that a leaf out of range was left alone. The
 * brand decoder and the cpuinfo parser are tested separately before detect_brand joins them. Only
 * the last test looks at the real machine.
 */
#include "hardware/cpu.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "tests/kit/temp_dir.hpp"

namespace quenrith::hardware::cpu {
namespace {

using core::SimdLevel;

// A processor replayed from a table of registers. Unlisted leaves read as zeros; every leaf
// asked for is remembered.
class FakeCpu {
 public:
  // Returns the object itself so that calls can be chained; setting a leaf again replaces its
  // registers.
  FakeCpu& set(std::uint32_t leaf, CpuidRegisters registers) {
    leaves_[leaf] = registers;
    return *this;
  }
  // Lays `brand` (at most 48 bytes, zero-padded) into leaves 0x80000002..4 and reports them.
  FakeCpu& brand(std::string_view brand, std::uint32_t highest_extended = 0x80000004) {
    // Starting from zeros gives a shorter brand its closing zero byte, while one of 48 characters
    // has none.
    std::uint8_t bytes[48] = {};
    std::memcpy(bytes, brand.data(), std::min<std::size_t>(brand.size(), 48));
    for (std::uint32_t leaf = 0; leaf < 3; ++leaf) {
      std::uint32_t words[4];
      for (std::uint32_t w = 0; w < 4; ++w) {
        const std::uint8_t* b = bytes + leaf * 16 + w * 4;
        // Packs the lowest byte first, the reverse of how brand_from_cpuid unpacks. The top byte
        // is made unsigned before the shift, because 0xFF moved up by 24 bits does not fit a
        // signed int.
        words[w] = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
      }
      set(0x80000002 + leaf, {words[0], words[1], words[2], words[3]});
    }
    // A lower highest_extended leaves the text in the table but declares it out of range, so a
    // decoder that skipped the check would return it.
    return set(0x80000000, {highest_extended, 0, 0, 0});
  }
  CpuidQuery query() {
    // The query holds a pointer to this object, so the FakeCpu must outlive it, and even copies of
    // the query record into the same set. The sub-leaf is ignored.
    return [this](std::uint32_t leaf, std::uint32_t) {
      asked_.insert(leaf);
      const auto found = leaves_.find(leaf);
      return found == leaves_.end() ? CpuidRegisters{} : found->second;
    };
  }
  bool asked(std::uint32_t leaf) const { return asked_.contains(leaf); }

 private:
  std::map<std::uint32_t, CpuidRegisters> leaves_;
  std::set<std::uint32_t> asked_;
};

constexpr std::uint32_t kAvx = 1u << 28;       // leaf 1 ECX
constexpr std::uint32_t kAvx2 = 1u << 5;       // leaf 7 EBX
constexpr std::uint32_t kAvx512F = 1u << 16;   // leaf 7 EBX

TEST(SimdLevelFromCpuid, FollowsTheFeatureBitsInOrder) {
  struct Case {
    const char* what;
    std::uint32_t highest_leaf;
    std::uint32_t leaf1_ecx;
    std::uint32_t leaf7_ebx;
    SimdLevel expected;
  };
  // The leaf 7 bits are filled in even where the highest leaf is too low, to show that they go
  // unread. The last case sets every bit except the tested ones, which catches a wrong bit index.
  const Case cases[] = {
      {"AVX-512F and AVX2", 0xD, kAvx, kAvx2 | kAvx512F, SimdLevel::AVX512},
      {"AVX-512F alone", 7, 0, kAvx512F, SimdLevel::AVX512},
      {"AVX2", 0x16, kAvx, kAvx2, SimdLevel::AVX2},
      {"AVX without AVX2", 0xD, kAvx, 0, SimdLevel::AVX},
      {"neither", 0xD, 0, 0, SimdLevel::None},
      {"leaf 7 beyond the highest leaf is ignored", 5, kAvx, kAvx2 | kAvx512F, SimdLevel::AVX},
      {"only leaf 0", 0, kAvx, kAvx512F, SimdLevel::None},
      {"unrelated bits", 0xD, ~kAvx, ~(kAvx2 | kAvx512F), SimdLevel::None},
  };
  for (const Case& c : cases) {
    // A new processor for each case keeps the record of asked leaves from carrying over.
    FakeCpu cpu;
    cpu.set(0, {c.highest_leaf, 0, 0, 0}).set(1, {0, 0, c.leaf1_ecx, 0}).set(7, {0, c.leaf7_ebx, 0, 0});
    EXPECT_EQ(simd_level_from_cpuid(cpu.query()), c.expected) << c.what;
    EXPECT_EQ(cpu.asked(7), c.highest_leaf >= 7) << c.what;
    // Leaf 1 is needed only when leaf 7 has not already settled the level, so the expectation
    // follows from the result as well as from the highest leaf.
    EXPECT_EQ(cpu.asked(1), c.highest_leaf >= 1 && c.expected != SimdLevel::AVX512 && c.expected != SimdLevel::AVX2)
        << c.what;
  }
}

TEST(BrandFromCpuid, TakesTheBytesBeforeTheFirstZeroTrimmed) {
  // The text with a zero inside is built with its length, 6 + 1 + 5 = 12, because a plain literal
  // would end at the zero and hide the part to be cut off.
  const std::pair<std::string, std::string> cases[] = {
      {"Intel(R) Xeon(R) CPU E5-2686 v4 @ 2.30GHz", "Intel(R) Xeon(R) CPU E5-2686 v4 @ 2.30GHz"},
      {"       Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz", "Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz"},
      {"AMD EPYC 7R13 Processor                 ", "AMD EPYC 7R13 Processor"},
      {std::string("Before\0After", 12), "Before"},
      {std::string(48, 'x'), std::string(48, 'x')},  // no zero byte: all 48
      {"    ", ""},
      {"", ""},
      {"Bad \xFF byte", "Invalid Processor Brand String"},
  };
  for (const auto& [registers_text, expected] : cases) {
    FakeCpu cpu;
    cpu.brand(registers_text);
    EXPECT_EQ(brand_from_cpuid(cpu.query()), expected) << registers_text;
  }
}

TEST(BrandFromCpuid, NeedsTheExtendedLeavesUpTo0x80000004) {
  FakeCpu cpu;
  cpu.brand("Some CPU", 0x80000003);
  EXPECT_EQ(brand_from_cpuid(cpu.query()), "");
  // Returning nothing is not enough: the brand leaf must not have been read at all.
  EXPECT_FALSE(cpu.asked(0x80000002));
}

TEST(ParseProcCpuinfoBrand, FirstModelNameLine) {
  // Trimming takes the carriage return and the outer spaces but leaves the double space inside the
  // name.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"processor\t: 0\nmodel name\t: Example CPU 2.00GHz\nflags\t: fpu\n", "Example CPU 2.00GHz"},
      {"model name\t:   Spaced  Name  \r\n", "Spaced  Name"},
      {"model name\t: First\nmodel name\t: Second\n", "First"},
      {"model name\t:\n", ""},                       // empty, still the brand
      {"model name: a: b\n", "a: b"},               // split at the first colon only
      {"model name without colon\nmodel name\t: Later\n", std::nullopt},  // search ends
      {"processor\t: 0\nvendor_id\t: GenuineIntel\n", std::nullopt},
      {"  model name\t: indented\n", std::nullopt},  // must start the line
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_proc_cpuinfo_brand(text), expected) << text;
  }
}

TEST(DetectBrand, FallsBackToCpuinfoThenUnknown) {
  quenrith::testing::TempDir dir;
  const auto cpuinfo = dir.write("cpuinfo", "processor\t: 0\nmodel name\t: Example CPU 2.00GHz\n");
  const auto no_model = dir.write("no-model", "processor\t: 0\n");
  // The parser makes no UTF-8 check of its own, so the "Unknown" expected for this file rests on
  // read_text_file giving no text for it.
  const auto not_utf8 = dir.write("not-utf8", "model name\t: Bad \xFF\n");
  const auto missing = dir.path() / "missing";

  FakeCpu with_brand;
  with_brand.brand("  Real Brand  ");
  FakeCpu old_cpu;
  old_cpu.brand("Hidden", 0x80000003);
  FakeCpu blank_brand;
  // Spaces trim down to an empty string, which detect_brand treats like a processor without a
  // brand.
  blank_brand.brand("   ");

  struct Case {
    const char* what;
    // A pointer, so that several cases can share one of the processors declared above, which
    // outlive the table.
    FakeCpu* cpu;
    std::filesystem::path cpuinfo;
    std::string expected;
  };
  const Case cases[] = {
      {"CPUID brand first", &with_brand, cpuinfo, "Real Brand"},
      {"no brand leaves", &old_cpu, cpuinfo, "Example CPU 2.00GHz"},
      {"blank brand string", &blank_brand, cpuinfo, "Example CPU 2.00GHz"},
      {"no model name line", &old_cpu, no_model, "Unknown"},
      {"cpuinfo not UTF-8", &old_cpu, not_utf8, "Unknown"},
      {"cpuinfo missing", &old_cpu, missing, "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_brand(c.cpu->query(), c.cpuinfo), c.expected) << c.what;
  }
}

TEST(DetectCpu, DescribesThisMachine) {
  const core::CpuInfo info = detect();
  EXPECT_FALSE(info.brand.empty());
  EXPECT_GE(info.core_count, 1u);
  // The level of the host is not known beforehand, so only the agreement of the two calls is
  // checked.
  EXPECT_EQ(info.simd_level, detect_simd());
}

}  // namespace
}  // namespace quenrith::hardware::cpu
