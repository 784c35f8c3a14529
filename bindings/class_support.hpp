// What the two Python classes share: no constructor callable from Python, module "builtins".
#pragma once

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace quenrith::bindings {

// Registers an `__init__` that raises TypeError "No constructor defined for {name}", and reports
// the class as belonging to no module of its own.
template <class Class>
void seal_class(Class& cls, std::string_view name) {
  namespace py = pybind11;
  cls.def(py::init([message = "No constructor defined for " + std::string(name)](
                       const py::args&, const py::kwargs&) -> typename Class::type* {
    throw py::type_error(message);
  }));
  cls.attr("__module__") = "builtins";
}

}  // namespace quenrith::bindings
