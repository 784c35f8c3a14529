// Fills an edition's extension module: docstring, classes and functions in registration order.
//
// Every function holds the interpreter lock from start to end. The core knows nothing of
// Python; this layer converts arguments, calls the core and maps errors (error_mapping.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include "core/edition.hpp"

namespace quenrith::bindings {

void register_module(pybind11::module_& module, const core::Edition& edition);

}  // namespace quenrith::bindings
