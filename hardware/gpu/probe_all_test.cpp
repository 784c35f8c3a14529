/*
 * Checks which vendor tool answers a GPU probe and what a hardware profile makes of the answer. A
 * Machine holds the shell body of each tool, and install writes those present as scripts. The
 * probe then runs against them, and the tests compare both the GPU found and the recorded command
 * lines, so a needless or missing tool run fails even when the GPU is right.
 */
#include "hardware/gpu/probe_all.hpp"

#include <gtest/gtest.h>

#include "hardware/gpu/vendor_tool_outputs.hpp"
#include "hardware/profile.hpp"
#include "tests/kit/stand_in_tools.hpp"

namespace quenrith::hardware::gpu {
namespace {

using namespace std::chrono_literals;
using namespace vendor_output;
using namespace testing;

constexpr ProbeOptions kOptions{.time_limit = 5s};

struct Machine {
  std::optional<std::string> nvidia_smi;
  std::optional<std::string> rocm_smi;
  std::optional<std::string> amd_smi;

  void install(const StandInTools& tools) const {
    // This body is installed as it is because nvidia_smi() already branches on the arguments,
    // having two queries to tell apart. The AMD tools take one fixed argument list each, which
    // expecting() enforces.
    if (nvidia_smi) tools.add_script("nvidia-smi", *nvidia_smi);
    if (rocm_smi) tools.add_script("rocm-smi", expecting(kRocmSmiArguments, *rocm_smi));
    if (amd_smi) tools.add_script("amd-smi", expecting(kAmdSmiArguments, *amd_smi));
  }
};

TEST(ProbeAll, FirstProbeWithAGpuWins) {
  const std::string nvidia_call = "nvidia-smi " + std::string(kNvidiaFullQuery);
  const std::string rocm_call = "rocm-smi " + std::string(kRocmSmiArguments);
  const std::string amd_call = "amd-smi " + std::string(kAmdSmiArguments);
  struct Case {
    const char* what;
    Machine machine;
    std::optional<std::string> gpu_name;
    std::vector<std::string> calls;
  };
  // With unified memory nvidia-smi succeeds but prints [N/A] for the memory, so rocm-smi is asked
  // without a second NVIDIA query. When the full query exits with 6, the shorter name-and-memory
  // query is tried before the AMD tools.
  const Case cases[] = {
      {"NVIDIA first; AMD tools not run", {nvidia_smi(prints(kNvidia4090)), prints(kRocmSmiRecentSingle), {}},
       "NVIDIA GeForce RTX 4090", {nvidia_call}},
      {"unusable NVIDIA memory: AMD tried", {nvidia_smi(prints(kNvidiaUnifiedMemory)), prints(kRocmSmiRecentSingle), {}},
       "Radeon RX 7900 XT", {nvidia_call, rocm_call}},
      {"no nvidia-smi: AMD tried", {{}, prints(kRocmSmiRecentSingle), {}}, "Radeon RX 7900 XT", {rocm_call}},
      {"no vendor tools", {}, std::nullopt, {}},
      {"every tool fails", {nvidia_smi(prints("", 6), prints("", 6)), prints("", 1), prints("", 1)}, std::nullopt,
       {nvidia_call, "nvidia-smi " + std::string(kNvidiaNameMemoryQuery), rocm_call, amd_call}},
  };
  for (const Case& c : cases) {
    // A new set for each case keeps earlier scripts and calls out of the comparison below.
    StandInTools tools;
    c.machine.install(tools);
    const auto gpu = probe_all(core::kCurrentEdition, kOptions);
    EXPECT_EQ(gpu ? std::optional(gpu->name) : std::nullopt, c.gpu_name) << c.what;
    EXPECT_EQ(tools.calls(), c.calls) << c.what;
  }
}

TEST(ProbeAll, EarlierEditionAsksOnlyNvidia) {
  {
    // Both AMD tools would answer here, so the empty call log shows that they were not started,
    // rather than that their output was rejected.
    StandInTools tools;
    Machine{{}, prints(kRocmSmiRecentSingle), prints(kAmdSmiWithName)}.install(tools);
    EXPECT_EQ(probe_all(core::kEarlierEdition, kOptions), std::nullopt);
    EXPECT_TRUE(tools.calls().empty());
  }
  StandInTools tools;
  Machine{nvidia_smi(prints(kNvidia4090)), {}, {}}.install(tools);
  const auto gpu = probe_all(core::kEarlierEdition, kOptions);
  ASSERT_TRUE(gpu.has_value());
  EXPECT_EQ(gpu->vram_mb, 24564u);
}

TEST(ProbeAll, HangingToolsCostTheirBoundEach) {
  StandInTools tools;
  Machine{hangs(), hangs(), {}}.install(tools);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_all(core::kCurrentEdition, ProbeOptions{.time_limit = 500ms}), std::nullopt);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Two hanging tools at 500 ms each give the 1 s minimum; stopping after the first would end near
  // 0.5 s. amd-smi is not installed and adds no wait.
  EXPECT_GE(elapsed, 1s);
}

TEST(Profile, AssemblesCpuGpuAndMemory) {
  StandInTools tools;
  Machine{nvidia_smi(prints(kNvidia4090)), {}, {}}.install(tools);
  const core::HardwareProfile hw = hardware::profile(core::kCurrentEdition, kOptions);
  EXPECT_FALSE(hw.cpu.brand.empty());
  EXPECT_GE(hw.cpu.core_count, 1u);
  EXPECT_GT(hw.ram.total_mb, 0u);
  ASSERT_TRUE(hw.gpu.has_value());
  EXPECT_EQ(hw.gpu->name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(hw.gpu->vendor, core::GpuVendor::Nvidia);
}

}  // namespace
}  // namespace quenrith::hardware::gpu
