/*
 * Checks the nvidia-smi parsers on single lines and the probe against scripts that stand in for
 * the tool. The parser tests cover which malformed fields discard the whole GPU and which cost
 * only the compute capability. The probe tests also look at the recorded calls, because a second
 * query that fails and one that is never made both end in no GPU. The last two tests measure time,
 * for a tool that hangs and for one that leaves a child behind.
 */
#include "hardware/gpu/nvidia.hpp"

#include <gtest/gtest.h>

#include "hardware/gpu/vendor_tool_outputs.hpp"
#include "tests/kit/stand_in_tools.hpp"

namespace quenrith::hardware::gpu {
namespace {

using namespace std::chrono_literals;
using core::ComputeCapability;
using core::GpuInfo;
using core::GpuVendor;
using namespace vendor_output;
using namespace testing;

// Builds the expected record, with the vendor fixed, so that each case states just the name,
// memory and compute capability.
GpuInfo nvidia(std::string name, std::uint64_t vram_mb, std::optional<ComputeCapability> cc) {
  return GpuInfo{.name = std::move(name), .vram_mb = vram_mb, .compute_capability = cc, .vendor = GpuVendor::Nvidia};
}

void expect_same(const std::optional<GpuInfo>& actual, const std::optional<GpuInfo>& expected, const std::string& what) {
  // If only one side is present, this ends the helper before the lines below could read an absent
  // value; the caller's remaining cases still run.
  ASSERT_EQ(actual.has_value(), expected.has_value()) << what;
  if (!actual) return;
  EXPECT_EQ(actual->name, expected->name) << what;
  EXPECT_EQ(actual->vram_mb, expected->vram_mb) << what;
  EXPECT_EQ(actual->compute_capability, expected->compute_capability) << what;
  EXPECT_EQ(actual->vendor, expected->vendor) << what;
}

TEST(ParseComputeCap, MajorDotMinor) {
  // Each part is trimmed and may carry a plus sign, so " 7 . 5 " and "+8.+6" are read. "8." and
  // ".9" do split in two, but one part is empty and not a number. 4294967296 is 2^32, one more
  // than an unsigned 32-bit number can hold.
  const std::pair<const char*, std::optional<ComputeCapability>> cases[] = {
      {"8.9", ComputeCapability{8, 9}},
      {"12.0", ComputeCapability{12, 0}},
      {" 7 . 5 ", ComputeCapability{7, 5}},
      {"+8.+6", ComputeCapability{8, 6}},
      {"[N/A]", std::nullopt},
      {"N/A", std::nullopt},
      {"8", std::nullopt},
      {"8.", std::nullopt},
      {".9", std::nullopt},
      {"8.9.1", std::nullopt},  // the minor part "9.1" is not a number
      {"-8.9", std::nullopt},
      {"4294967296.0", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_compute_cap(text), expected) << text;
  }
}

TEST(ParseNvidiaCsv, NameMemoryAndComputeCapability) {
  // A bad third field costs only the compute capability, while a bad memory figure discards the
  // GPU. 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value. "No devices
  // were found" has no comma, so it stays a single part and is refused before any number is read.
  const std::pair<const char*, std::optional<GpuInfo>> cases[] = {
      {"NVIDIA GeForce RTX 4090, 24564, 8.9", nvidia("NVIDIA GeForce RTX 4090", 24564, ComputeCapability{8, 9})},
      {"NVIDIA GeForce RTX 4090,24564,8.9", nvidia("NVIDIA GeForce RTX 4090", 24564, ComputeCapability{8, 9})},
      {"Tesla T4, +15360, 7.5", nvidia("Tesla T4", 15360, ComputeCapability{7, 5})},
      {"NVIDIA TITAN V, 12288, [N/A]", nvidia("NVIDIA TITAN V", 12288, std::nullopt)},
      {"Quadro K6000, 12288, [Not Supported]", nvidia("Quadro K6000", 12288, std::nullopt)},
      {"A100, 40960, 8.0, extra", nvidia("A100", 40960, std::nullopt)},  // third part "8.0, extra"
      {" , 1024, 8.9", nvidia("", 1024, ComputeCapability{8, 9})},        // an empty name is kept
      {"[N/A], [N/A], 0", std::nullopt},
      {"NVIDIA GeForce RTX 4090, 24564", std::nullopt},
      {"No devices were found", std::nullopt},
      {"GPU, 24 GB, 8.9", std::nullopt},
      {"GPU, -1, 8.9", std::nullopt},
      {"GPU, 18446744073709551616, 8.9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    expect_same(parse_nvidia_csv(line), expected, line);
  }
}

TEST(ParseNvidiaNameMemoryCsv, TwoFieldsWithoutComputeCapability) {
  const std::pair<const char*, std::optional<GpuInfo>> cases[] = {
      {"NVIDIA GeForce GTX 1080 Ti, 11264", nvidia("NVIDIA GeForce GTX 1080 Ti", 11264, std::nullopt)},
      {"Tesla K80,+11441", nvidia("Tesla K80", 11441, std::nullopt)},
      {"Tesla K80, [N/A]", std::nullopt},
      {"Tesla K80, 11441, 3.7", std::nullopt},  // the rest after the first "," must be the figure
      {"Tesla K80", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    expect_same(parse_nvidia_name_memory_csv(line), expected, line);
  }
}

TEST(NvidiaProbe, AsksTheToolAndReadsItsFirstLine) {
  const std::string full = std::string(kNvidiaFullQuery);
  const std::string fallback = std::string(kNvidiaNameMemoryQuery);
  struct Case {
    const char* what;
    std::optional<std::string> script;  // absent: no nvidia-smi on PATH
    std::optional<GpuInfo> expected;
    std::vector<std::string> calls;
  };
  // Where `nvidia_smi` is given two scripts, the second answers the name-and-memory query. Exit
  // statuses 2 and 9 both count as the tool having run to its end, so the probe asks again. The
  // script that kills itself with a signal did not exit normally, and the one with "[N/A]" as
  // memory succeeded, so neither leads to a second call.
  const Case cases[] = {
      {"one GPU", nvidia_smi(prints(kNvidia4090)), nvidia("NVIDIA GeForce RTX 4090", 24564, ComputeCapability{8, 9}),
       {"nvidia-smi " + full}},
      {"two GPUs: the first", nvidia_smi(prints(kNvidiaTwoGpus)), nvidia("NVIDIA TITAN V", 12288, ComputeCapability{7, 0}),
       {"nvidia-smi " + full}},
      {"CRLF line end", nvidia_smi(prints("Tesla T4, 15360, 7.5\r\n")), nvidia("Tesla T4", 15360, ComputeCapability{7, 5}),
       {"nvidia-smi " + full}},
      {"compute capability [N/A]", nvidia_smi(prints("NVIDIA TITAN V, 12288, [N/A]\n")),
       nvidia("NVIDIA TITAN V", 12288, std::nullopt), {"nvidia-smi " + full}},
      {"memory [N/A]: no GPU, not asked again", nvidia_smi(prints(kNvidiaUnifiedMemory)), std::nullopt,
       {"nvidia-smi " + full}},
      {"no output", nvidia_smi(prints("")), std::nullopt, {"nvidia-smi " + full}},
      {"garbage", nvidia_smi(prints("\xFF\xFE garbage\n")), std::nullopt, {"nvidia-smi " + full}},
      {"old driver refuses compute_cap",
       nvidia_smi(prints(kNvidiaOldDriverRefusal, 2), prints("NVIDIA GeForce GTX 1080 Ti, 11264\n")),
       nvidia("NVIDIA GeForce GTX 1080 Ti", 11264, std::nullopt), {"nvidia-smi " + full, "nvidia-smi " + fallback}},
      {"driver not loaded: both queries fail", nvidia_smi(prints("NVIDIA-SMI has failed\n", 9), prints("", 9)),
       std::nullopt, {"nvidia-smi " + full, "nvidia-smi " + fallback}},
      {"killed by a signal: not asked again", nvidia_smi("kill -SEGV $$"), std::nullopt, {"nvidia-smi " + full}},
      {"not installed", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    StandInTools tools;
    if (c.script) tools.add_script("nvidia-smi", *c.script);
    expect_same(NvidiaProbe(ProbeOptions{.time_limit = 5s}).probe(), c.expected, c.what);
    // Tells "not asked again" apart from "asked again and failed", which give the same absent
    // result.
    EXPECT_EQ(tools.calls(), c.calls) << c.what;
  }
}

TEST(NvidiaProbe, HangingToolCostsAtMostTheBoundAndIsNotAskedAgain) {
  StandInTools tools;
  tools.add_script("nvidia-smi", hangs());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(NvidiaProbe(ProbeOptions{.time_limit = 1s}).probe(), std::nullopt);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the probe waited out its limit; the upper one leaves no room for a
  // second wait of 1 s.
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 2s);
  EXPECT_EQ(tools.calls().size(), 1u);
}

TEST(NvidiaProbe, ChildLeftHoldingTheOutputDoesNotHoldTheProbe) {
  StandInTools tools;
  // The hanging command runs in the background and inherits the script's output, so the output
  // stays open after the script has printed its line and exited.
  tools.add_script("nvidia-smi", hangs() + " &\n" + prints(kNvidia4090));
  const auto start = std::chrono::steady_clock::now();
  const auto gpu = NvidiaProbe(ProbeOptions{.time_limit = 1s}).probe();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  expect_same(gpu, nvidia("NVIDIA GeForce RTX 4090", 24564, ComputeCapability{8, 9}), "background child");
  // Less than the time limit itself: a probe that waited for the output to close would be held by
  // the child until the limit ran out.
  EXPECT_LT(elapsed, 1s);
}

}  // namespace
}  // namespace quenrith::hardware::gpu
