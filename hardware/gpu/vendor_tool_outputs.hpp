// What the GPU vendors' query tools print and how they are asked, for the probe tests: real
// outputs of nvidia-smi, rocm-smi and amd-smi, the arguments each probe passes, and an nvidia-smi
// body for a stand-in (see tests/kit/stand_in_tools.hpp). Test-only.
#pragma once

#include <string>
#include <string_view>

namespace quenrith::hardware::gpu::vendor_output {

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

// An nvidia-smi answering the full query with `full` and the name-and-memory query with
// `name_memory`.
inline std::string nvidia_smi(const std::string& full, const std::string& name_memory = "exit 2") {
  return "case \"$*\" in\n'" + std::string(kNvidiaFullQuery) + "')\n" + full + "\n;;\n'" +
         std::string(kNvidiaNameMemoryQuery) + "')\n" + name_memory +
         "\n;;\n*) echo \"unexpected: $*\" >&2; exit 64;;\nesac";
}

}  // namespace quenrith::hardware::gpu::vendor_output
