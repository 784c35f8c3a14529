// OnnxAdapter: benchmarks an ONNX model with ONNX Runtime through the helper script
// onnx_runner.py, run by `python3`.
//
// The system does not link ONNX Runtime. `initialize` finds `python3` and the script
// (script_location.hpp) and runs `onnx_runner.py --check`, which exits 0 only when the
// `onnxruntime` package imports. `run_inference` sends one compact JSON request on the script's
// standard input and reads one JSON reply from its standard output:
//   request  {"batch_size":B,"execution_provider":"CPUExecutionProvider"|"CUDAExecutionProvider",
//             "model_path":P,"prompt_tokens":50,"threads":T}
//   reply    {"tokens_per_sec":X,"latency_ms":Y,"peak_memory_mb":N} (or [X, Y, N]), or {"error":E}
//
// State rules as in core/runtime_adapter.hpp; one thread at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "core/runtime_adapter.hpp"

namespace quenrith::runtime {

class OnnxAdapter final : public core::RuntimeAdapter {
 public:
  // The edition's product word names the package directory the script is looked for in.
  explicit OnnxAdapter(const core::Edition& edition) : edition_(edition) {}

  core::Result<void> initialize(const core::RuntimeConfig& config) override;
  core::Result<void> load_model(const core::ModelInfo& model) override;
  core::Result<core::BenchmarkResult> run_inference(std::string_view prompt) const override;
  core::Result<void> teardown() override;

  // Where onnx_runner.py is, searched afresh at each call.
  std::optional<std::filesystem::path> find_runner() const;

  const std::optional<core::ModelInfo>& model() const { return model_; }
  const std::optional<std::filesystem::path>& runner_path() const { return runner_path_; }
  const std::optional<core::RuntimeConfig>& config() const { return config_; }

 private:
  core::Edition edition_;
  std::optional<core::ModelInfo> model_;
  std::optional<std::filesystem::path> runner_path_;
  std::optional<core::RuntimeConfig> config_;
};

// The request for one run, serialised compactly with its members in the order above.
std::string onnx_request(const core::RuntimeConfig& config, const core::ModelInfo& model);

// The runner's reply (the whole text is one JSON value): a success becomes the result, an error
// reply InferenceFailed with its text, anything else InferenceFailed
// "unparseable onnx_runner output: {json_str}".
core::Result<core::BenchmarkResult> parse_onnx_output(std::string_view json_str);

}  // namespace quenrith::runtime
