// dispatch: one complete benchmark of one configuration on one model.
//
// Through the adapter registered for `config.runtime`, in order: initialize, load_model, a
// warm-up run whose figures are dropped, the measured run, teardown; the measured run's result
// is returned. The first failure is returned at once and unchanged (no context is added) and
// the later steps are skipped, teardown included. A runtime without an adapter fails with the
// plain error "no adapter registered for {kind}". Blocks the calling thread while the tools run.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "core/records.hpp"
#include "runtime/registry.hpp"

namespace quenrith::runtime {

core::Result<core::BenchmarkResult> dispatch(AdapterRegistry& registry, const core::RuntimeConfig& config,
                                             const core::ModelInfo& model, std::string_view prompt);

}  // namespace quenrith::runtime
