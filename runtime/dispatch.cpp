/*
 * Runs the adapter's steps in a fixed order and hands back the second inference result, leaving at
 * the first step that fails.
 */
#include "runtime/dispatch.hpp"

#include <fmt/format.h>

namespace quenrith::runtime {

core::Result<core::BenchmarkResult> dispatch(AdapterRegistry& registry, const core::RuntimeConfig& config,
                                             const core::ModelInfo& model, std::string_view prompt) {
  core::RuntimeAdapter* adapter = registry.find(config.runtime);
  if (adapter == nullptr) return core::fail(fmt::format("no adapter registered for {}", core::to_text(config.runtime)));

  if (auto initialized = adapter->initialize(config); !initialized) return core::fail(initialized.error());
  if (auto loaded = adapter->load_model(model); !loaded) return core::fail(loaded.error());
  // The warm-up result lives only inside this if, so its figures cannot reach the caller.
  if (auto warm_up = adapter->run_inference(prompt); !warm_up) return core::fail(warm_up.error());
  auto measured = adapter->run_inference(prompt);
  if (!measured) return measured;
  // A failed teardown replaces a good measurement, whose figures are then lost.
  if (auto finished = adapter->teardown(); !finished) return core::fail(finished.error());
  return measured;
}

}  // namespace quenrith::runtime
