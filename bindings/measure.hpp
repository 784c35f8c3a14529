// The module function `measure` and its result class `MeasureReport` (current edition only).
//
// Converts the arguments, runs the optimiser's `measure` (optimizer/measure.hpp) without the
// interpreter lock and stoppable by Ctrl-C (released_call.hpp; progress goes straight to file
// descriptor 2), and wraps the report. Errors become RuntimeError with their cause chain.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/edition.hpp"

namespace quenrith::bindings {

void add_measure(pybind11::module_& module, const core::Edition& edition);

}  // namespace quenrith::bindings
