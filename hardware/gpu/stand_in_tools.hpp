// Test helper: stand-in vendor tools on PATH, and the outputs the real tools print.
//
// `StandInTools` makes PATH hold only its own directory for its lifetime, so a real tool on the
// machine never answers in a test. Each stand-in records its invocation ("name args") in a log
// before running its body. For unit tests only.
#pragma once

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/test_support.hpp"

namespace quenrith::hardware::gpu::stand_in {

// Shapes of real tool output.
inline constexpr std::string_view kNvidia4090 = "NVIDIA GeForce RTX 4090, 24564, 8.9\n";
inline constexpr std::string_view kNvidiaTwoGpus =
    "NVIDIA TITAN V, 12288, 7.0\nNVIDIA RTX 5880 Ada Generation, 49140, 8.9\n";
inline constexpr std::string_view kNvidiaUnifiedMemory = "[N/A], [N/A], 0\n";
inline constexpr std::string_view kNvidiaOldDriverRefusal = "Field \"compute_cap\" is not a valid field to query.\n";
inline constexpr std::string_view kRocmSmiRecent =
    "device,Unique ID,VRAM Total Memory (B),VRAM Total Used Memory (B),Card Series,Card Model,Card Vendor,Card "
    "SKU,Subsystem ID,Device Rev,Node ID,GUID,GFX Version\n"
    "card0,0x9246____________,17163091968,692142080,Navi 21 [Radeon RX 6800/6800 XT / 6900 XT],0x73bf,Advanced "
    "Micro Devices Inc. [AMD/ATI],001,0x2406,0xc1,1,45534,gfx1030\n"
    "card1,N/A,67108864,26079232,Raphael,0x164e,Advanced Micro Devices Inc. "
    "[AMD/ATI],RAPHAEL,0x364e,0xc6,2,52156,gfx1036\n";
inline constexpr std::string_view kRocmSmiRecentSingle =
    "device,GPU use (%),VRAM Total Memory (B),VRAM Total Used Memory (B),Card Series,Card Model,Card Vendor,Card "
    "SKU,Subsystem ID,Device Rev,Node ID,GUID,GFX Version\n"
    "card0,0,21458059264,27856896,Radeon RX 7900 XT,0x744c,Advanced Micro Devices Inc. "
    "[AMD/ATI],D70401XT,0x471e,0xcc,1,26967,gfx1100\n";
// Older versions: "Card series" in lower case after the first word, and no memory column.
inline constexpr std::string_view kRocmSmiOldProductOnly =
    "device,Card series,Card model,Card vendor,Card SKU\n"
    "card0,Arcturus GL-XL [AMD Instinct MI100],0x0c34,Advanced Micro Devices Inc. [AMD/ATI],D34316\n";
// The older spelling with the memory columns present.
inline constexpr std::string_view kRocmSmiOldWithMemory =
    "device,VRAM Total Memory (B),VRAM Total Used Memory (B),Card series,Card model,Card vendor,Card SKU\n"
    "card0,34342961152,7311360,Arcturus GL-XL [AMD Instinct MI100],0x0c34,Advanced Micro Devices Inc. "
    "[AMD/ATI],D34316\n";
inline constexpr std::string_view kAmdSmiMonitorOld =
    "// AMDSMI Tool: 24.7.1+0012a68 | AMDSMI Library version: 24.7.1.0 | ROCm version: 6.3.1\n"
    "gpu,gfx,gfx_clock,vram_used,vram_total\n"
    "0,10,132,283,196300\n";
inline constexpr std::string_view kAmdSmiMonitorNew =
    "// AMDSMI Tool: 25.3.0+ede62f2 | AMDSMI Library version: 25.3.0 | ROCm version: 6.4.0\n"
    "gpu,gfx_clk,gfx,vram_used,vram_free,vram_total,vram_percent\n"
    "0,132,10,283,196309,196592,0.0\n";
// An amd-smi whose output carries a name column (no comment line).
inline constexpr std::string_view kAmdSmiWithName = "gpu,name,vram_total\n0,AMD Instinct MI300X,196592\n";

inline constexpr std::string_view kNvidiaFullQuery =
    "--query-gpu=name,memory.total,compute_cap --format=csv,noheader,nounits";
inline constexpr std::string_view kNvidiaNameMemoryQuery = "--query-gpu=name,memory.total --format=csv,noheader,nounits";
inline constexpr std::string_view kRocmSmiArguments = "--showproductname --showmeminfo vram --csv";
inline constexpr std::string_view kAmdSmiArguments = "monitor --gpu --csv";

// A shell fragment printing `text` exactly, then exiting with `status`.
inline std::string prints(std::string_view text, int status = 0) {
  std::string quoted;
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "printf '%s' '" + quoted + "'\nexit " + std::to_string(status);
}

// A stand-in that runs `body` only when called with exactly `arguments`, and otherwise fails
// the way a tool rejects unknown arguments.
inline std::string expecting(std::string_view arguments, const std::string& body) {
  return "if [ \"$*\" != '" + std::string(arguments) + "' ]; then echo \"unexpected: $*\" >&2; exit 64; fi\n" + body;
}

// An nvidia-smi answering the full query with `full` and the name-and-memory query with
// `name_memory`.
inline std::string nvidia_smi(const std::string& full, const std::string& name_memory = "exit 2") {
  return "case \"$*\" in\n'" + std::string(kNvidiaFullQuery) + "')\n" + full + "\n;;\n'" +
         std::string(kNvidiaNameMemoryQuery) + "')\n" + name_memory +
         "\n;;\n*) echo \"unexpected: $*\" >&2; exit 64;;\nesac";
}

class StandInTools {
 public:
  StandInTools() : path_("PATH", dir_.path().string()) {}

  void add(const std::string& name, const std::string& body) const {
    dir_.write_script(name, "printf '%s\\n' \"" + name + " $*\" >> '" + log().string() + "'\n" + body);
  }

  // The invocations so far, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  const std::filesystem::path& directory() const { return dir_.path(); }

 private:
  std::filesystem::path log() const { return dir_.path() / "calls.log"; }

  quenrith::testing::TempDir dir_;
  quenrith::testing::ScopedEnv path_;
};

}  // namespace quenrith::hardware::gpu::stand_in
