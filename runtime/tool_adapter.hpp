// ToolAdapter: what the adapters that drive one program found on PATH (llama.cpp, TensorRT,
// Ollama, vLLM) keep: the program's path and the config, recorded by `initialize`, and the
// model, recorded by `load_model`. The ONNX Runtime adapter records a helper script rather than
// a program, so it keeps its own.
//
// A derived adapter records through `record_tool` and `record_model` only once its own checks
// passed, so a failure leaves the state as it was. Its `run_inference` starts from
// `ready_command`, which fails until the adapter is Ready. `teardown` succeeds and changes
// nothing. State rules as in core/runtime_adapter.hpp; one thread at a time.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.hpp"
#include "core/records.hpp"
#include "core/runtime_adapter.hpp"
#include "platform/process.hpp"

namespace quenrith::runtime {

class ToolAdapter : public core::RuntimeAdapter {
 public:
  core::Result<void> teardown() override;

  const std::optional<core::ModelInfo>& model() const { return model_; }
  const std::optional<std::filesystem::path>& binary() const { return binary_; }
  const std::optional<core::RuntimeConfig>& config() const { return config_; }

 protected:
  ToolAdapter() = default;

  void record_tool(std::filesystem::path binary, const core::RuntimeConfig& config);
  void record_model(const core::ModelInfo& model);

  // A command that starts the recorded program, its arguments yet to be given. Before the
  // adapter is Ready, InitializationFailed "adapter not initialized" while no program and config
  // are recorded, else "model not loaded".
  core::Result<platform::Command> ready_command() const;

 private:
  std::optional<core::ModelInfo> model_;
  std::optional<std::filesystem::path> binary_;
  std::optional<core::RuntimeConfig> config_;
};

}  // namespace quenrith::runtime
