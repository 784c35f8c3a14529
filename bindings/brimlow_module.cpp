// The earlier edition's extension module.
#include <pybind11/pybind11.h>

#include "bindings/module.hpp"
#include "bindings/subinterpreter_guard.hpp"

// pybind11's entry point under another name; the exported PyInit__brimlow guards it.
PYBIND11_MODULE(_brimlow_unguarded, module) {
  quenrith::bindings::register_module(module, quenrith::core::kEarlierEdition);
}

extern "C" PYBIND11_EXPORT PyObject* PyInit__brimlow() {
  return quenrith::bindings::init_in_main_interpreter_only("_brimlow", &PyInit__brimlow_unguarded);
}
