// The module function `optimize`: the system's main job from Python.
//
// Converts the arguments (a format of None leaves it to the file's extension; the GPU name
// lower-cased as Python's str.lower() does), runs the optimiser's `optimize`
// (optimizer/optimize.hpp) as progress_call.hpp says, and returns an OptimizationResult object;
// every error becomes RuntimeError with its whole cause chain.
#pragma once

#include <pybind11/pybind11.h>

#include "core/edition.hpp"

namespace quenrith::bindings {

void add_optimize(pybind11::module_& module, const core::Edition& edition);

}  // namespace quenrith::bindings
