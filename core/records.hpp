// The plain value records every subsystem passes around.
//
// Fields are public and listed in declared order, which is also the member order of their JSON
// forms (record_json.hpp). Records own their text and path members and are copied freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/enums.hpp"
#include "core/ggml_type.hpp"

namespace quenrith::core {

struct CpuInfo {
  std::uint32_t core_count = 0;
  std::string brand;
  SimdLevel simd_level = SimdLevel::None;
};

struct ComputeCapability {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  friend bool operator==(const ComputeCapability&, const ComputeCapability&) = default;
};

// Sizes that come from the machine are mebibytes (2^20 bytes) under their historical `_mb`
// names: VRAM, RAM, the model's KV cache and footprint, measured peak memory. Sizes computed from
// a parameter count are decimal megabytes (10^6 bytes). Inside the code, `_mib` names mebibytes
// and `_mb` megabytes; the public keys keep their names, which callers rely on.

struct GpuInfo {
  std::string name;
  std::uint64_t vram_mb = 0;  // MiB, as the GPU reports it
  std::optional<ComputeCapability> compute_capability;
  GpuVendor vendor = GpuVendor::Unknown;
};

struct RamInfo {
  std::uint64_t total_mb = 0;      // MiB
  std::uint64_t available_mb = 0;  // MiB
};

struct HardwareProfile {
  CpuInfo cpu;
  std::optional<GpuInfo> gpu;
  RamInfo ram;
};

// One tensor of a GGUF file as its tensor info describes it: its name, its storage type and its
// dimensions as the file lists them (1 to 4), the first being the row.
struct TensorInfo {
  std::string name;
  GgmlType type = GgmlType::F32;
  std::vector<std::uint64_t> shape;
  std::uint64_t bytes = 0;  // the tensor's data as the file stores it
};

// A model file's description, read from its header and metadata alone (model-ir/ fills it).
// Every figure is absent when the file does not give it. `kv_cache_size_mb` and
// `memory_footprint_mb` are mebibytes (2^20 bytes); `flops_per_token` counts operations.
// `layer_count` is the block count of a GGUF model and the graph's node count of an ONNX model
// (`block_count` says which models have blocks).
struct ModelIR {
  ModelFormat format = ModelFormat::GGUF;
  std::optional<std::uint64_t> param_count;
  std::optional<std::string> architecture;
  std::optional<std::uint32_t> context_length;
  std::optional<std::uint32_t> layer_count;
  std::optional<std::uint32_t> hidden_size;
  std::optional<std::uint32_t> attention_head_count;
  std::optional<std::uint32_t> attention_head_count_kv;
  std::optional<std::uint64_t> feed_forward_length;
  std::optional<double> kv_cache_size_mb;
  std::optional<double> memory_footprint_mb;
  std::optional<double> flops_per_token;
  // The tokenizer's token count (GGUF only); not one of the figures the module shows.
  std::optional<std::uint64_t> vocabulary_size;
  // The GGUF "general.file_type": how the weights are mostly stored (model-ir/gguf_file_type.hpp).
  std::optional<std::uint32_t> file_type;
  // The widths of one head's key and value when the file states them (GGUF
  // "attention.key_length" and "attention.value_length"); otherwise the embedding length over
  // the heads stands for both.
  std::optional<std::uint32_t> attention_key_length;
  std::optional<std::uint32_t> attention_value_length;
  // The tokens a sliding-window layer attends to ("attention.sliding_window"), and the stored
  // period of windowed and full layers ("attention.sliding_window_pattern"); which layers are
  // windowed is the architecture's (core/kv_cache.hpp).
  std::optional<std::uint32_t> sliding_window;
  std::optional<std::uint32_t> sliding_window_pattern;
  // Why a figure the file gives is unknown, one line per key (model-ir/figure_bounds.hpp).
  std::vector<std::string> notes;
  // Every tensor of a GGUF file, in the file's order; empty for other formats, for a file without
  // tensors and for a tensor-info section that cannot be read in full or names a type of no
  // known size. Not one of the figures the module shows.
  std::vector<TensorInfo> tensors;
};

// The model's transformer blocks: a GGUF model's layer count; absent for other formats, whose
// layer count counts graph nodes.
inline std::optional<std::uint32_t> block_count(const ModelIR& ir) {
  if (ir.format != ModelFormat::GGUF) return std::nullopt;
  return ir.layer_count;
}

// The model as the optimiser sees it: the caller's path and format, and the description read
// from the file (all figures absent when it could not be read). `format` is the caller's word,
// which decides the runtimes; `ir.format` is what the reader found.
struct ModelInfo {
  std::filesystem::path path;
  ModelFormat format = ModelFormat::GGUF;
  ModelIR ir;
};

struct RuntimeConfig {
  RuntimeKind runtime = RuntimeKind::LlamaCpp;
  QuantizationStrategy quantization = QuantizationStrategy::F16;
  std::uint32_t threads = 0;
  std::uint32_t batch_size = 0;
  std::uint32_t gpu_layers = 0;
};

struct BenchmarkResult {
  double tokens_per_sec = 0.0;  // generated tokens per second
  double latency_ms = 0.0;      // milliseconds per generated token
  // Measured MiB for the runtimes that measure it (measures_peak_memory); for the others, and for
  // every estimate, the weights' size in decimal MB computed from the parameter count.
  std::uint64_t peak_memory_mb = 0;
};

// ONNX Runtime (the helper's resident set) and TensorRT (trtexec's GPU memory) measure peak
// memory; the other runtimes' figure is the weights' size.
constexpr bool measures_peak_memory(RuntimeKind runtime) {
  return runtime == RuntimeKind::OnnxRuntime || runtime == RuntimeKind::TensorRT;
}

struct OptimizationResult {
  RuntimeConfig config;
  BenchmarkResult metrics;
};

// A path in its display form: its bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace quenrith::core
