/*
 * Keeps the program, config and model that derived adapters record, and builds the command their
 * runs start from.
 */
#include "runtime/tool_adapter.hpp"

#include <utility>

#include "runtime/adapter_support.hpp"

namespace quenrith::runtime {

core::Result<void> ToolAdapter::teardown() { return {}; }

// Replaces program and config together; a model recorded earlier stays.
void ToolAdapter::record_tool(std::filesystem::path binary, const core::RuntimeConfig& config) {
  binary_ = std::move(binary);
  config_ = config;
}

void ToolAdapter::record_model(const core::ModelInfo& model) { model_ = model; }

core::Result<platform::Command> ToolAdapter::ready_command() const {
  // Checked before the model, so a wholly unused adapter reports the earlier missing step.
  if (!binary_ || !config_) return adapter_not_initialized();
  if (!model_) return model_not_loaded();
  platform::Command command;
  command.program = binary_->string();
  return command;
}

}  // namespace quenrith::runtime
