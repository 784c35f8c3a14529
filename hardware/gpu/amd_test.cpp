/*
 * Checks the AMD parsing and the order in which the two tools are tried. The parsing tests pass
 * CSV text straight to the functions, once with each tool's column rules. The probe tests put
 * scripts in the place of the tools and compare the resulting GPU and, in the table of cases, the
 * recorded calls too, since a right answer alone would not show that a tool was run needlessly.
 */
#include "hardware/gpu/amd.hpp"

#include <gtest/gtest.h>

#include "hardware/gpu/vendor_tool_outputs.hpp"
#include "tests/kit/stand_in_tools.hpp"

namespace quenrith::hardware::gpu {
namespace {

using namespace std::chrono_literals;
using namespace vendor_output;
using namespace testing;
using core::GpuInfo;

// Holds just the fields that differ between cases; the vendor and the absent compute capability
// are the same for every AMD result and are checked in `expect_amd`.
struct Expected {
  std::string name;
  std::uint64_t vram_mb;
};

void expect_amd(const std::optional<GpuInfo>& actual, const std::optional<Expected>& expected, const std::string& what) {
  // A failed ASSERT leaves this helper only, so the caller's loop goes on to its next case. It
  // also guards the lines below: past it, both values are present or both absent, and testing
  // `actual` is enough before reading either.
  ASSERT_EQ(actual.has_value(), expected.has_value()) << what;
  if (!actual) return;
  EXPECT_EQ(actual->name, expected->name) << what;
  EXPECT_EQ(actual->vram_mb, expected->vram_mb) << what;
  EXPECT_EQ(actual->compute_capability, std::nullopt) << what;
  EXPECT_EQ(actual->vendor, core::GpuVendor::Amd) << what;
}

TEST(NormaliseVramMb, MebibytesUpToAMillionElseBytes) {
  // The cases sit on both sides of the inclusive limit: 1000000 is kept, 1000001 is divided and
  // gives 0. The figure 3 * 1048576 + 1048575 is one byte short of 4 MiB and still gives 3, as the
  // remainder is dropped.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0},
      {196592, 196592},
      {1000000, 1000000},
      {1000001, 0},
      {3 * 1048576ull, 3},
      {3 * 1048576ull + 1048575, 3},
      {25753026560ull, 24560},
  };
  for (const auto& [figure, expected] : cases) {
    EXPECT_EQ(normalise_vram_mb(figure), expected) << figure;
  }
}

TEST(ParseAmdCsv, RocmSmiColumns) {
  // The case with blank lines has them before the header and before the row, and its "+1024" reads
  // as 1024. In the quoted case the comma inside the quotes still splits, so the memory column,
  // index 2, holds the text Pro" instead of 1024 and no GPU results. Where the card column comes
  // last, the fields are found by header text and not by position.
  const std::pair<std::string_view, std::optional<Expected>> cases[] = {
      {kRocmSmiRecent, Expected{"Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]", 16368}},
      {kRocmSmiRecentSingle, Expected{"Radeon RX 7900 XT", 20464}},
      {kRocmSmiOldWithMemory, Expected{"Arcturus GL-XL [AMD Instinct MI100]", 32752}},
      {kRocmSmiOldProductOnly, std::nullopt},  // no memory column
      {"device,VRAM Total Memory (B),Card Series\ncard0,25753026560,Radeon Pro W7800\n",
       Expected{"Radeon Pro W7800", 24560}},
      {"gpu,Marketing Name,Memory Total\n0,Radeon 780M,2048\n", Expected{"Radeon 780M", 2048}},
      {"\n  \r\ndevice,Card Series,VRAM Total Memory (B)\r\n\r\n \ncard0, Radeon X ,+1024\r\n",
       Expected{"Radeon X", 1024}},
      {"device,Card Series,VRAM Total Memory (B)\ncard0,Radeon X,1000000\n", Expected{"Radeon X", 1000000}},
      {"device,Card Series,VRAM Total Memory (B)\ncard0,Radeon X,1000001\n", Expected{"Radeon X", 0}},
      {"device,Card Series,VRAM Total Memory (B)\n", std::nullopt},               // header only
      {"device,Card Series,VRAM Total Memory (B)\ncard0,  ,1024\n", std::nullopt},  // blank name
      {"device,VRAM Total Memory (B),Card Series\ncard0,1024\n", std::nullopt},     // name field missing
      {"device,Card Series,VRAM Total Memory (B)\ncard0,Radeon X\n", std::nullopt}, // memory field missing
      {"device,Card Series,VRAM Total Memory (B)\ncard0,Radeon X,N/A\n", std::nullopt},
      {"device,Card Series,VRAM Total Memory (B)\ncard0,\"Radeon, Pro\",1024\n", std::nullopt},  // no quoting
      {"device,GPU use (%)\ncard0,0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, expected] : cases) {
    // The input itself is the failure message, which tells the cases apart without a separate
    // label.
    expect_amd(parse_amd_csv(output, kRocmSmiColumns), expected, std::string(output));
  }
}

TEST(ParseAmdCsv, AmdSmiColumns) {
  // The markers are narrower than those for rocm-smi: "vram_total" matches through "vram", so that
  // case fails on its name column alone, while "memory" by itself lacks the "_total" it would
  // need. The figure 68702699520 is above the MiB limit and gives 68702699520 / 1048576 = 65520.
  const std::pair<std::string_view, std::optional<Expected>> cases[] = {
      // The comment line is the first non-blank line, so it is read as the header; and the
      // monitor columns carry no name anyway.
      {kAmdSmiMonitorOld, std::nullopt},
      {kAmdSmiMonitorNew, std::nullopt},
      {kAmdSmiWithName, Expected{"AMD Instinct MI300X", 196592}},
      {"gpu,market_name,mem_total\n0,Radeon RX 7900 XTX,24560\n", Expected{"Radeon RX 7900 XTX", 24560}},
      {"gpu,name,memory_total\n0,MI250X,68702699520\n", Expected{"MI250X", 65520}},
      {"gpu,card,vram_total\n0,Radeon,1024\n", std::nullopt},  // "card" names nothing for amd-smi
      {"gpu,name,memory\n0,Radeon,1024\n", std::nullopt},      // nor does plain "memory"
  };
  for (const auto& [output, expected] : cases) {
    expect_amd(parse_amd_csv(output, kAmdSmiColumns), expected, std::string(output));
  }
}

TEST(AmdProbe, RocmSmiThenAmdSmi) {
  const std::string rocm_call = "rocm-smi " + std::string(kRocmSmiArguments);
  const std::string amd_call = "amd-smi " + std::string(kAmdSmiArguments);
  struct Case {
    const char* what;
    std::optional<std::string> rocm_smi;  // absent: not installed
    std::optional<std::string> amd_smi;
    std::optional<Expected> expected;
    std::vector<std::string> calls;
  };
  // Output from a failed run is dropped even if it would parse: in the first failing case rocm-smi
  // prints a full GPU with status 1, and the answer still comes from amd-smi. A tool that is not
  // installed leaves no entry in the expected calls.
  const Case cases[] = {
      {"rocm-smi answers", prints(kRocmSmiRecentSingle), prints(kAmdSmiWithName), Expected{"Radeon RX 7900 XT", 20464},
       {rocm_call}},
      {"rocm-smi fails", prints(kRocmSmiRecentSingle, 1), prints(kAmdSmiWithName),
       Expected{"AMD Instinct MI300X", 196592}, {rocm_call, amd_call}},
      {"rocm-smi prints only a header", prints("device,Card Series,VRAM Total Memory (B)\n"), prints(kAmdSmiWithName),
       Expected{"AMD Instinct MI300X", 196592}, {rocm_call, amd_call}},
      {"old rocm-smi without memory, real amd-smi output", prints(kRocmSmiOldProductOnly), prints(kAmdSmiMonitorNew),
       std::nullopt, {rocm_call, amd_call}},
      {"rocm-smi missing", std::nullopt, prints(kAmdSmiWithName), Expected{"AMD Instinct MI300X", 196592}, {amd_call}},
      {"amd-smi fails", prints("", 1), prints(kAmdSmiWithName, 3), std::nullopt, {rocm_call, amd_call}},
      {"neither installed", std::nullopt, std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so that scripts and recorded calls do not carry over from the one
    // before.
    StandInTools tools;
    if (c.rocm_smi) tools.add_script("rocm-smi", expecting(kRocmSmiArguments, *c.rocm_smi));
    if (c.amd_smi) tools.add_script("amd-smi", expecting(kAmdSmiArguments, *c.amd_smi));
    expect_amd(AmdProbe(ProbeOptions{.time_limit = 5s}).probe(), c.expected, c.what);
    EXPECT_EQ(tools.calls(), c.calls) << c.what;
  }
}

TEST(AmdProbe, HangingRocmSmiGivesWayToAmdSmiWithinTheBound) {
  StandInTools tools;
  tools.add_script("rocm-smi", hangs());
  tools.add_script("amd-smi", expecting(kAmdSmiArguments, prints(kAmdSmiWithName)));
  const auto start = std::chrono::steady_clock::now();
  const auto gpu = AmdProbe(ProbeOptions{.time_limit = 1s}).probe();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  expect_amd(gpu, Expected{"AMD Instinct MI300X", 196592}, "hanging rocm-smi");
  // The time limit applies to each tool run separately. The hanging rocm-smi uses up its 1 s,
  // which leaves amd-smi less than a second to answer within this bound.
  EXPECT_LT(elapsed, 2s);
}

}  // namespace
}  // namespace quenrith::hardware::gpu
