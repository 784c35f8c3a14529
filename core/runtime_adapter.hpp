// RuntimeAdapter: the contract every inference runtime sits behind.
//
// Lifecycle: Fresh -> Initialized (tool and config recorded) -> Ready (model recorded too).
// `initialize` and `load_model` record their findings only after every check passed, so a
// failure leaves the adapter as it was. `run_inference` succeeds only when Ready and runs the
// tool anew on each call, blocking the calling thread. `teardown` succeeds and changes nothing.
// Failures are Errors carrying a RuntimeError. An adapter is owned and used by one thread.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "core/records.hpp"

namespace quenrith::core {

class RuntimeAdapter {
 public:
  virtual ~RuntimeAdapter() = default;

  virtual Result<void> initialize(const RuntimeConfig& config) = 0;
  virtual Result<void> load_model(const ModelInfo& model) = 0;
  virtual Result<BenchmarkResult> run_inference(std::string_view prompt) const = 0;
  virtual Result<void> teardown() = 0;
};

}  // namespace quenrith::core
