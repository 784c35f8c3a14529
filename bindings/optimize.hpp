// The module function `optimize`: the system's main job from Python.
//
// Converts the arguments (a format of None leaves it to the file's extension; the GPU name
// lower-cased as Python's str.lower() does) and runs the optimiser's `optimize`
// (optimizer/optimize.hpp) on the calling thread, which keeps the interpreter lock throughout
// (the benchmark workers never touch Python and are joined before it returns). Returns an
// OptimizationResult object; every error becomes RuntimeError with its whole cause chain.
#pragma once

#include <pybind11/pybind11.h>

#include "core/edition.hpp"

namespace quenrith::bindings {

void add_optimize(pybind11::module_& module, const core::Edition& edition);

}  // namespace quenrith::bindings
