#include "hardware/gpu/gpu_table.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quenrith::hardware {
namespace {

TEST(GpuBandwidth, EveryNamedGpuHasAPlausibleBandwidthFoundAgainByItsOwnName) {
  for (const char* key : {"4090", "4080", "4070ti", "4070", "3090", "3080", "3070", "3060", "2080ti", "2080", "a100",
                          "a10g", "h100"}) {
    SCOPED_TRACE(key);
    const auto gpu = lookup_gpu_name(key);
    ASSERT_TRUE(gpu.has_value() && gpu->has_value());
    const auto bandwidth = gpu_bandwidth_gb_s((*gpu)->name);
    ASSERT_TRUE(bandwidth.has_value());
    // Every GPU in the table moves between 300 GB/s and 4 TB/s.
    EXPECT_GT(*bandwidth, 300.0);
    EXPECT_LT(*bandwidth, 4000.0);
  }
}

struct NameCase {
  const char* detected;
  std::optional<double> bandwidth;
};

TEST(GpuBandwidth, DetectedNamesMatchTheirRowOrNothing) {
  const NameCase cases[] = {
      {"NVIDIA GeForce RTX 3080", 760.0},
      {"nvidia geforce rtx 3080", 760.0},
      // The longer name wins over its prefix.
      {"NVIDIA GeForce RTX 2080 Ti", 616.0},
      {"NVIDIA GeForce RTX 2080", 448.0},
      {"NVIDIA GeForce RTX 4080", 716.8},
      // Probe names carry the form and memory after the model.
      {"NVIDIA A100-SXM4-80GB", 2039.0},
      {"NVIDIA H100 80GB HBM3", 3350.0},
      {"NVIDIA A10G", 600.0},
      // A10 is not A10G, and A100 must not match A10G's row either.
      {"NVIDIA A10", std::nullopt},
      {"NVIDIA GeForce RTX 3080 Laptop GPU", std::nullopt},
      {"NVIDIA GeForce RTX 308", std::nullopt},
      {"AMD Radeon RX 7900 XTX", std::nullopt},
      {"", std::nullopt},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.detected);
    EXPECT_EQ(gpu_bandwidth_gb_s(c.detected), c.bandwidth);
  }
}

}  // namespace
}  // namespace quenrith::hardware
