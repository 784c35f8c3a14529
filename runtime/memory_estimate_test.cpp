/*
 * Checks the weight estimate for six quantizations, an unknown parameter count, rounding and the
 * largest possible count.
 */
#include "runtime/memory_estimate.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quenrith::runtime {
namespace {

using core::QuantizationStrategy;

core::ModelInfo model_with(std::optional<std::uint64_t> param_count) {
  core::ModelInfo model;
  model.ir.param_count = param_count;
  return model;
}

TEST(EstimateMemoryMb, WeightsInDecimalMegabytesPerQuantization) {
  struct Case {
    QuantizationStrategy quantization;
    std::uint64_t expected_for_7b;
  };
  // Seven billion parameters make the factor easy to see: 14000 MB means two bytes per parameter,
  // 7000 one byte and 3500 half a byte.
  const Case cases[] = {
      {QuantizationStrategy::F16, 14000}, {QuantizationStrategy::Q8_0, 7000}, {QuantizationStrategy::Q4_K_M, 3500},
      {QuantizationStrategy::Q4_0, 3500}, {QuantizationStrategy::Int8, 7000}, {QuantizationStrategy::Int4, 3500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::to_text(c.quantization));
    core::RuntimeConfig config;
    config.quantization = c.quantization;
    EXPECT_EQ(estimate_memory_mb(model_with(7'000'000'000), config), c.expected_for_7b);
    EXPECT_EQ(estimate_memory_mb(model_with(std::nullopt), config), 0u);
  }
}

TEST(EstimateMemoryMb, TruncatesTowardZero) {
  core::RuntimeConfig config;
  config.quantization = QuantizationStrategy::Q4_0;
  EXPECT_EQ(estimate_memory_mb(model_with(3'999'999), config), 1u);  // 1.9999995 MB
  EXPECT_EQ(estimate_memory_mb(model_with(1'999'999), config), 0u);
  config.quantization = QuantizationStrategy::F16;
  // Two bytes for each of 2^64 - 1 parameters exceed 64 bits before the division by 1,000,000, so
  // a product taken in u64 would wrap; the expected figure proves that it does not.
  const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(estimate_memory_mb(model_with(largest), config), 36'893'488'147'419u);
}

}  // namespace
}  // namespace quenrith::runtime
