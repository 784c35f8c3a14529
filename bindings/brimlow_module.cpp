// The earlier edition's extension module.
#include <pybind11/pybind11.h>

#include "bindings/module.hpp"

PYBIND11_MODULE(_brimlow, module) {
  quenrith::bindings::register_module(module, quenrith::core::kEarlierEdition);
}
