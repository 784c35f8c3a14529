#include "hardware/gpu/gpu_table.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace quenrith::hardware {
namespace {

struct GpuRow {
  std::array<std::string_view, 2> keys;  // an empty second key means the row has one
  std::string_view name;
  std::uint64_t vram_mb;
  core::ComputeCapability compute_capability;
  double bandwidth_gb_s;  // the maker's published memory bandwidth, decimal GB/s
};

// Bandwidths are the makers' published figures for the variant each row's memory size names:
// the RTX 3080 with 10 GB (the 12 GB card has 912 GB/s), the RTX 3060 with 12 GB (the 8 GB card
// 240 GB/s), the A100 80 GB in its SXM form (PCIe: 1935 GB/s; the 40 GB cards 1555 GB/s), the
// H100 80 GB in its SXM form (PCIe: 2000 GB/s). The A10G is the A10 as AWS ships it (600 GB/s).
constexpr std::array<GpuRow, 13> kGpuTable{{
    {{"4090", "rtx4090"}, "NVIDIA GeForce RTX 4090", 24576, {8, 9}, 1008.0},
    {{"4080", "rtx4080"}, "NVIDIA GeForce RTX 4080", 16384, {8, 9}, 716.8},
    {{"4070ti", "rtx4070ti"}, "NVIDIA GeForce RTX 4070 Ti", 12288, {8, 9}, 504.0},
    {{"4070", "rtx4070"}, "NVIDIA GeForce RTX 4070", 12288, {8, 9}, 504.0},
    {{"3090", "rtx3090"}, "NVIDIA GeForce RTX 3090", 24576, {8, 6}, 936.0},
    {{"3080", "rtx3080"}, "NVIDIA GeForce RTX 3080", 10240, {8, 6}, 760.0},
    {{"3070", "rtx3070"}, "NVIDIA GeForce RTX 3070", 8192, {8, 6}, 448.0},
    {{"3060", "rtx3060"}, "NVIDIA GeForce RTX 3060", 12288, {8, 6}, 360.0},
    {{"2080ti", "rtx2080ti"}, "NVIDIA GeForce RTX 2080 Ti", 11264, {7, 5}, 616.0},
    {{"2080", "rtx2080"}, "NVIDIA GeForce RTX 2080", 8192, {7, 5}, 448.0},
    {{"a100", ""}, "NVIDIA A100", 81920, {8, 0}, 2039.0},
    {{"a10g", ""}, "NVIDIA A10G", 24576, {8, 6}, 600.0},
    {{"h100", ""}, "NVIDIA H100", 81920, {9, 0}, 3350.0},
}};

std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (char c : core::ascii_lower(name)) {
    if (c == ' ' || c == '-' || c == '_') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

std::optional<double> gpu_bandwidth_gb_s(std::string_view gpu_name) {
  const std::vector<std::string> words = name_words(gpu_name);
  for (const std::string& word : words) {
    if (word == "laptop" || word == "mobile") return std::nullopt;
  }
  std::optional<double> found;
  std::size_t longest = 0;
  for (const GpuRow& row : kGpuTable) {
    const std::vector<std::string> row_words = name_words(row.name);
    if (row_words.size() <= longest || row_words.size() > words.size()) continue;
    if (std::equal(row_words.begin(), row_words.end(), words.begin())) {
      found = row.bandwidth_gb_s;
      longest = row_words.size();
    }
  }
  return found;
}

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
