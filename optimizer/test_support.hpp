// Builders for the records the optimiser tests feed in; test-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/enums.hpp"
#include "core/records.hpp"
#include "tests/kit/process_state.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::optimizer::testing {

// The record names the optimiser tests spell most and the test kit's scratch directory and
// scoped environment; a test takes them all, with the builders below, through
// `using namespace testing;`.
using namespace quenrith::testing;
using core::GpuVendor;
using core::ModelFormat;
using core::QuantizationStrategy;
using core::RuntimeKind;
using core::SimdLevel;
using Q = core::QuantizationStrategy;
using R = core::RuntimeKind;

struct GpuSpec {
  std::uint64_t vram_mb = 0;
  core::GpuVendor vendor = core::GpuVendor::Nvidia;
};

inline core::HardwareProfile machine(std::uint32_t cores, core::SimdLevel simd, std::optional<GpuSpec> gpu,
                                     std::uint64_t ram_available_mb = 16'000) {
  core::HardwareProfile hw;
  hw.cpu = {.core_count = cores, .brand = "Test CPU", .simd_level = simd};
  if (gpu) hw.gpu = core::GpuInfo{.name = "Test GPU", .vram_mb = gpu->vram_mb, .compute_capability = {}, .vendor = gpu->vendor};
  hw.ram = {.total_mb = ram_available_mb * 2, .available_mb = ram_available_mb};
  return hw;
}

struct ModelSpec {
  core::ModelFormat format = core::ModelFormat::GGUF;
  std::optional<std::uint64_t> param_count = std::nullopt;
  std::optional<std::uint64_t> feed_forward_length = std::nullopt;
  std::optional<std::uint32_t> hidden_size = std::nullopt;
  std::optional<double> kv_cache_size_mb = std::nullopt;
  std::optional<double> memory_footprint_mb = std::nullopt;
};

inline core::ModelInfo model(const ModelSpec& spec) {
  core::ModelInfo info;
  info.path = spec.format == core::ModelFormat::GGUF ? "/models/test.gguf" : "/models/test.onnx";
  info.format = spec.format;
  info.ir.param_count = spec.param_count;
  info.ir.feed_forward_length = spec.feed_forward_length;
  info.ir.hidden_size = spec.hidden_size;
  info.ir.kv_cache_size_mb = spec.kv_cache_size_mb;
  info.ir.memory_footprint_mb = spec.memory_footprint_mb;
  return info;
}

// A configuration as one comparable, readable text: runtime/quantisation/threads/batch/layers.
inline std::string text(const core::RuntimeConfig& c) {
  return fmt::format("{}/{}/{}/{}/{}", core::to_text(c.runtime), core::to_text(c.quantization), c.threads,
                     c.batch_size, c.gpu_layers);
}

}  // namespace quenrith::optimizer::testing
