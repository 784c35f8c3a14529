// TensorRtAdapter: benchmarks an ONNX model with NVIDIA TensorRT's benchmark program `trtexec`.
//
// `initialize` finds `trtexec` and refuses a GPU older than compute capability 7.0, as
// `nvidia-smi` reports it for the first GPU (a missing or failing `nvidia-smi` skips the check).
// `run_inference` builds and times an engine with a 4096 MiB workspace, 10 iterations, a 2000 ms
// warm-up and no minimum duration, and reads the "Throughput:", "Latency: ... mean = " and
// "GPU Memory:" lines of its summary (standard output). The command line works with TensorRT
// 8.4 and later: the workspace is given as a memory pool, and no batch flag is passed, since
// trtexec refuses one for ONNX models.
//
// The program path, config and model, and the state rules, as in tool_adapter.hpp; one thread
// at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/enums.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "runtime/tool_adapter.hpp"

namespace quenrith::runtime {

class TensorRtAdapter final : public ToolAdapter {
 public:
  core::Result<void> initialize(const core::RuntimeConfig& config) override;
  core::Result<void> load_model(const core::ModelInfo& model) override;
  core::Result<core::BenchmarkResult> run_inference(std::string_view prompt) const override;
};

// (major, minor) of the first GPU from `nvidia-smi --query-gpu=compute_cap --format=csv,noheader`;
// absent when it cannot run, fails, or prints something else.
std::optional<std::pair<std::uint32_t, std::uint32_t>> query_compute_capability();

// The first line of that output, trimmed, read as nvidia-smi's probe reads it
// (hardware::gpu::parse_compute_cap): "major.minor", each a decimal u32 with an optional "+".
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_compute_capability(std::string_view output);

// "--int8" for Int8 and Int4, "--fp16" for the others.
std::string_view quant_to_flag(core::QuantizationStrategy quantization);

// The arguments of one benchmark run.
std::vector<std::string> trtexec_args(const core::RuntimeConfig& config, const core::ModelInfo& model);

// Each looks at the first line holding its marker only; a later line is never tried.
std::optional<double> parse_throughput(std::string_view output);
std::optional<double> parse_latency(std::string_view output);
std::optional<std::uint64_t> parse_memory(std::string_view output);

}  // namespace quenrith::runtime
