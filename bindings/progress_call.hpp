// An optimiser job called from Python (optimize, measure, plan): run without the interpreter lock
// and stoppable by Ctrl-C (released_call.hpp), its progress lines written straight to file
// descriptor 2, never through Python's sys.stderr, and its error raised as RuntimeError with the
// whole cause chain (error_mapping.hpp).
#pragma once

#include "bindings/error_mapping.hpp"
#include "bindings/released_call.hpp"
#include "core/progress.hpp"

namespace quenrith::bindings {

// The value of `job(sink)`, a core::Result; `job` must not touch Python.
template <class Job>
auto call_with_progress(Job&& job) {
  return value_or_raise(call_released([&] {
    core::StderrLineSink sink;
    return job(sink);
  }));
}

}  // namespace quenrith::bindings
