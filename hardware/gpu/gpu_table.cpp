#include "hardware/gpu/gpu_table.hpp"

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace quenrith::hardware {
namespace {

struct GpuRow {
  std::array<std::string_view, 2> keys;  // an empty second key means the row has one
  std::string_view name;
  std::uint64_t vram_mb;
  core::ComputeCapability compute_capability;
};

constexpr std::array<GpuRow, 13> kGpuTable{{
    {{"4090", "rtx4090"}, "NVIDIA GeForce RTX 4090", 24576, {8, 9}},
    {{"4080", "rtx4080"}, "NVIDIA GeForce RTX 4080", 16384, {8, 9}},
    {{"4070ti", "rtx4070ti"}, "NVIDIA GeForce RTX 4070 Ti", 12288, {8, 9}},
    {{"4070", "rtx4070"}, "NVIDIA GeForce RTX 4070", 12288, {8, 9}},
    {{"3090", "rtx3090"}, "NVIDIA GeForce RTX 3090", 24576, {8, 6}},
    {{"3080", "rtx3080"}, "NVIDIA GeForce RTX 3080", 10240, {8, 6}},
    {{"3070", "rtx3070"}, "NVIDIA GeForce RTX 3070", 8192, {8, 6}},
    {{"3060", "rtx3060"}, "NVIDIA GeForce RTX 3060", 12288, {8, 6}},
    {{"2080ti", "rtx2080ti"}, "NVIDIA GeForce RTX 2080 Ti", 11264, {7, 5}},
    {{"2080", "rtx2080"}, "NVIDIA GeForce RTX 2080", 8192, {7, 5}},
    {{"a100", ""}, "NVIDIA A100", 81920, {8, 0}},
    {{"a10g", ""}, "NVIDIA A10G", 24576, {8, 6}},
    {{"h100", ""}, "NVIDIA H100", 81920, {9, 0}},
}};

}  // namespace

core::Result<std::optional<core::GpuInfo>> lookup_gpu_name(std::string_view lowercased) {
  std::string normalised;
  for (char c : lowercased) {
    if (c != ' ' && c != '-') normalised += c;
  }
  if (normalised.empty() || normalised == "cpu") return std::nullopt;
  for (const GpuRow& row : kGpuTable) {
    for (std::string_view key : row.keys) {
      if (!key.empty() && key == normalised) {
        return core::GpuInfo{std::string(row.name), row.vram_mb, row.compute_capability, core::GpuVendor::Nvidia};
      }
    }
  }
  return core::fail(fmt::format(
      "Unknown GPU model: '{}'. Try: 4090, 4080, 3090, 3080, 3070, 2080ti, a100, h100, or 'cpu'", normalised));
}

}  // namespace quenrith::hardware
