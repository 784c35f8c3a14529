// The current edition's extension module.
#include <pybind11/pybind11.h>

#include "bindings/module.hpp"
#include "bindings/subinterpreter_guard.hpp"

// pybind11's entry point under another name; the exported PyInit__quenrith guards it.
PYBIND11_MODULE(_quenrith_unguarded, module) {
  quenrith::bindings::register_module(module, quenrith::core::kCurrentEdition);
}

extern "C" PYBIND11_EXPORT PyObject* PyInit__quenrith() {
  return quenrith::bindings::init_in_main_interpreter_only("_quenrith", &PyInit__quenrith_unguarded);
}
