// Refusing sub-interpreters before any pybind11 code runs.
//
// The module keeps process-wide state in pybind11's internals and, on Python before 3.12,
// pybind11's module init takes the interpreter lock through PyGILState_Ensure, which inside a
// sub-interpreter waits forever on the main interpreter's lock. So the exported entry point
// checks the interpreter first and raises ImportError there instead of hanging.
#pragma once

#include <Python.h>

namespace quenrith::bindings {

using ModuleInit = PyObject* (*)();

// `init()` in the main interpreter; elsewhere ImportError "{module} cannot be imported in a
// sub-interpreter" and nullptr.
inline PyObject* init_in_main_interpreter_only(const char* module, ModuleInit init) {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_Format(PyExc_ImportError, "%s cannot be imported in a sub-interpreter", module);
    return nullptr;
  }
  return init();
}

}  // namespace quenrith::bindings
