// Binds a call's positional and keyword arguments to a function's parameters the way a Python
// function of the same signature would, raising Python's own TypeError texts for a missing,
// surplus, unknown or repeated argument. Typed accessors then convert each argument, raising
// "argument 'name': 'int' object cannot be converted to 'str'" for a value of the wrong type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

namespace quenrith::bindings {

namespace py = pybind11;

struct Signature {
  std::string_view function;
  std::vector<std::string_view> parameters;  // in order; all positional-or-keyword
  std::size_t required;                      // the first `required` parameters have no default
};

// One entry per parameter; an omitted argument is a null handle.
std::vector<py::object> bind_arguments(const Signature& signature, const py::args& args, const py::kwargs& kwargs);

// A required str parameter.
std::string str_argument(const py::object& value, std::string_view name);
// An optional str parameter: omitted or None gives nullopt.
std::optional<std::string> optional_str_argument(const py::object& value, std::string_view name);
// The same, lower-cased as Python's str.lower() does (python_lower below).
std::optional<std::string> optional_lowered_str_argument(const py::object& value, std::string_view name);
// A required str parameter naming a file: its bytes in the file-system encoding, so a name that
// is not UTF-8 (spelled in Python with surrogate escapes) reaches the same file. ValueError
// "embedded null character" for a NUL, which would silently cut the path short.
std::string path_argument(const py::object& value, std::string_view name);
// The same for an optional parameter: omitted or None gives nullopt.
std::optional<std::string> optional_path_argument(const py::object& value, std::string_view name);
// An optional float parameter: anything Python converts to float; omitted or None gives nullopt.
// A number too large for a float raises OverflowError, as float() does.
std::optional<double> optional_float_argument(const py::object& value, std::string_view name);
// An optional float that must be a positive number (infinity allowed): ValueError naming the
// parameter for NaN, zero or a negative value.
std::optional<double> optional_positive_float_argument(const py::object& value, std::string_view name);
// An int parameter (a Python int, not a bool) from `min` to `max`: TypeError for another type,
// ValueError "{name} must be between {min} and {max}, got {value}" outside the range.
std::uint32_t int_argument_in(const py::object& value, std::string_view name, std::uint32_t min, std::uint32_t max);
// A bool parameter that takes a Python bool only.
bool bool_argument(const py::object& value, std::string_view name, bool default_value);

// `text.lower()`: Python's full Unicode lower-casing, under which one character may become two.
std::string python_lower(const py::str& text);

// Raises the wrong-type TypeError for `value` passed as `name` where `wanted` was expected.
[[noreturn]] void raise_wrong_type(const py::handle& value, std::string_view name, std::string_view wanted);

}  // namespace quenrith::bindings
