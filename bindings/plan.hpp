// The module function `plan` (current edition only): each quantisation's memory and predicted
// decoding speed for a model on this machine or a named GPU.
//
// Converts the arguments, runs the optimiser's `plan` (optimizer/plan.hpp) with the
// interpreter lock released (a first call per machine measures the memory bandwidth), and
// returns the plan as plain Python data. Errors become RuntimeError with their cause chain.
#pragma once

#include <pybind11/pybind11.h>

#include "core/edition.hpp"

namespace quenrith::bindings {

void add_plan(pybind11::module_& module, const core::Edition& edition);

}  // namespace quenrith::bindings
