// The module function `optimize`: the system's main job from Python.
//
// Checks the format word, inspects the model (a failure only leaves its figures absent),
// profiles the machine and, when a GPU name is given, plans for that GPU instead; runs the
// optimisation pipeline to completion on the calling thread, which keeps the interpreter lock
// throughout (the benchmark workers never touch Python and are joined before it returns); then
// re-quantises the model with llama-quantize, a failure of which is only a warning line.
// Returns an OptimizationResult object; the pipeline's errors become RuntimeError with their
// whole cause chain.
#pragma once

#include <pybind11/pybind11.h>

#include "core/edition.hpp"

namespace quenrith::bindings {

void add_optimize(pybind11::module_& module, const core::Edition& edition);

}  // namespace quenrith::bindings
