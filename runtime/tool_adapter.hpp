// ToolAdapter: the state the adapters that drive one program found on PATH keep (llama.cpp,
// TensorRT, Ollama, vLLM): the program's path and the config, which `initialize` records, and
// the model, which `load_model` records.
//
// A derived adapter makes its own checks and records through `record_tool` and `record_model`
// only once they passed, so a failure leaves the state as it was; `run_inference` opens with
// `ready_command`, which checks that the adapter is Ready. `teardown` succeeds and changes nothing. State rules as in
// core/runtime_adapter.hpp; one thread at a time.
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
