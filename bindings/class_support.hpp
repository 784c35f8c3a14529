// What the Python classes share: no constructor callable from Python, module "builtins"; values
// that may be absent handed to Python as None; and records handed to Python as plain dicts and
// lists, made from their JSON form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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

// The value as a Python object, or None when it is absent.
template <class T>
pybind11::object optional_value(const std::optional<T>& value) {
  return value ? pybind11::cast(*value) : pybind11::none();
}

// `convert(*value)` as a Python object, or None when the value is absent.
template <class T, class Convert>
pybind11::object optional_value(const std::optional<T>& value, Convert convert) {
  if (!value) return pybind11::none();
  if constexpr (std::is_base_of_v<pybind11::object, decltype(convert(*value))>) {
    return convert(*value);
  } else {
    return pybind11::cast(convert(*value));
  }
}

// The Python form of a JSON value (dicts, lists, str, int, float, bool, None), through the json
// module: one conversion for every record the module hands out as plain data.
inline pybind11::object from_json(const core::JsonValue& value) {
  return pybind11::module_::import("json").attr("loads")(core::write_json(value, core::JsonLayout::Compact));
}

}  // namespace quenrith::bindings
