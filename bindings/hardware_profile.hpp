// The Python class `HardwareProfile` (a read-only view of a hardware profile) and the module
// function `profile_hardware`.
//
// Instances are made only by this layer: calling the class raises TypeError, attributes are
// read-only, there is no instance dict and the class cannot be subclassed.
#pragma once

#include <pybind11/pybind11.h>

#include "core/edition.hpp"
#include "core/records.hpp"

namespace quenrith::bindings {

struct PyHardwareProfile {
  core::HardwareProfile inner;
};

void add_hardware_profile_class(pybind11::module_& module, const core::Edition& edition);
void add_profile_hardware(pybind11::module_& module, const core::Edition& edition);

}  // namespace quenrith::bindings
