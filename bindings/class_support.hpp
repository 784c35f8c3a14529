// What the Python classes share: no constructor callable from Python, module "builtins"; and
// records handed to Python as plain dicts and lists, made from their JSON form.
#pragma once

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "core/json_writer.hpp"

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

// The Python form of a JSON value (dicts, lists, str, int, float, bool, None), through the json
// module: one conversion for every record the module hands out as plain data.
inline pybind11::object from_json(const core::JsonValue& value) {
  return pybind11::module_::import("json").attr("loads")(core::write_json(value, core::JsonLayout::Compact));
}

}  // namespace quenrith::bindings
