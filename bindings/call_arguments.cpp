/*
 * Matches a call's arguments to parameter slots, then checks and converts each slot into a C++
 * value. Binding comes first and yields one slot per parameter; callers index the slots by
 * position and hand each to the accessor for the type they want. A null slot means the argument
 * was omitted, which the accessors for optional parameters turn into nullopt or a default.
 * Problems leave as exceptions that pybind11 turns into Python errors. Python objects are touched
 * throughout, so the interpreter lock must be held.
 */
#include "bindings/call_arguments.hpp"

#include <fmt/format.h>

namespace quenrith::bindings {
namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": how Python lists missing arguments.
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before each name but the first. With three names, i = 1 adds ", " and i =
    // 2 adds ", and "; with two names, i = 1 adds " and " without a comma.
    if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    text += fmt::format("'{}'", names[i]);
  }
  return text;
}

std::string type_name(const py::handle& value) {
  // The qualified name keeps the enclosing class, so a nested type reads as "Outer.Inner", but
  // leaves out the module.
  return py::str(py::type::handle_of(value).attr("__qualname__"));
}

}  // namespace

std::vector<py::object> bind_arguments(const Signature& signature, const py::args& args, const py::kwargs& kwargs) {
  const std::size_t count = signature.parameters.size();
  std::vector<py::object> bound(count);
  const std::size_t positional = args.size();
  // Stops at `count` so that surplus values are never written past the slots; they are reported
  // after the keywords have been checked. Each slot takes its own reference to the object.
  for (std::size_t i = 0; i < positional && i < count; ++i) bound[i] = py::reinterpret_borrow<py::object>(args[i]);

  for (const auto& [key, value] : kwargs) {
    const std::string name = py::str(key);
    // `count` stands for "not found", as real indexes end at count - 1.
    std::size_t index = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (signature.parameters[i] == name) index = i;
    }
    if (index == count) {
      throw py::type_error(fmt::format("{}() got an unexpected keyword argument '{}'", signature.function, name));
    }
    // Filled either by position or by an earlier keyword. For a first parameter `a`, the call f(1,
    // a=2) finds bound[0] set and stops here. A None passed by position also counts as filled.
    if (bound[index]) {
      throw py::type_error(fmt::format("{}() got multiple values for argument '{}'", signature.function, name));
    }
    bound[index] = py::reinterpret_borrow<py::object>(value);
  }

  if (positional > count) {
    std::string takes;
    // With 2 required parameters out of 3, four positional values give "takes from 2 to 3
    // positional arguments but 4 were given"; without defaults a single number is enough.
    if (signature.required == count) {
      takes = fmt::format("{} positional argument{}", count, count == 1 ? "" : "s");
    } else {
      takes = fmt::format("from {} to {} positional arguments", signature.required, count);
    }
    throw py::type_error(fmt::format("{}() takes {} but {} {} given", signature.function, takes, positional,
                                     positional == 1 ? "was" : "were"));
  }

  std::vector<std::string_view> missing;
  // Slots past `required` may stay null, and the accessors must cope with that. An explicit None
  // is not null, so it is not reported as missing.
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (!bound[i]) missing.push_back(signature.parameters[i]);
  }
  if (!missing.empty()) {
    throw py::type_error(fmt::format("{}() missing {} required positional argument{}: {}", signature.function,
                                     missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing)));
  }
  return bound;
}

void raise_wrong_type(const py::handle& value, std::string_view name, std::string_view wanted) {
  throw py::type_error(
      fmt::format("argument '{}': '{}' object cannot be converted to '{}'", name, type_name(value), wanted));
}

std::string str_argument(const py::object& value, std::string_view name) {
  // Checked before the cast because pybind11's std::string conversion also accepts bytes.
  if (!py::isinstance<py::str>(value)) raise_wrong_type(value, name, "str");
  // Lone surrogates cannot be encoded as UTF-8; Python raises its own UnicodeEncodeError.
  return value.cast<std::string>();
}

std::optional<std::string> optional_str_argument(const py::object& value, std::string_view name) {
  if (!value || value.is_none()) return std::nullopt;
  return str_argument(value, name);
}

std::optional<std::string> optional_lowered_str_argument(const py::object& value, std::string_view name) {
  // This call is made for its checks alone: it rejects a wrong type or text that cannot be
  // encoded, and its converted copy is dropped. Lower-casing then starts from the Python str
  // itself.
  if (!optional_str_argument(value, name)) return std::nullopt;
  return python_lower(py::str(value));
}

std::string path_argument(const py::object& value, std::string_view name) {
  if (!py::isinstance<py::str>(value)) raise_wrong_type(value, name, "str");
  // The file-system encoding with surrogateescape: what os.fsencode gives for the same str.
  const py::bytes encoded = py::reinterpret_steal<py::bytes>(PyUnicode_EncodeFSDefault(value.ptr()));
  // A null result means Python has already set an error, which error_already_set picks up and
  // carries on.
  if (!encoded) throw py::error_already_set();
  std::string bytes = encoded;
  // The string was built from the bytes object with its full length, so a NUL inside it is still
  // there to be found.
  if (bytes.find('\0') != std::string::npos) throw py::value_error("embedded null character");
  return bytes;
}

std::optional<std::string> optional_path_argument(const py::object& value, std::string_view name) {
  if (!value || value.is_none()) return std::nullopt;
  return path_argument(value, name);
}

std::optional<double> optional_float_argument(const py::object& value, std::string_view name) {
  if (!value || value.is_none()) return std::nullopt;
  const double converted = PyFloat_AsDouble(value.ptr());
  // -1.0 is also a valid argument, so only the pending error tells failure apart. Errors other
  // than overflow are cleared and replaced by the wrong-type message.
  if (converted == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    raise_wrong_type(value, name, "float");
  }
  return converted;
}

std::optional<double> optional_positive_float_argument(const py::object& value, std::string_view name) {
  const std::optional<double> converted = optional_float_argument(value, name);
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // along with zero and negatives.
  if (converted && !(*converted > 0.0)) {
    throw py::value_error(fmt::format("{} must be a positive number, got {}", name,
                                      py::str(py::float_(*converted)).cast<std::string>()));
  }
  return converted;
}

std::uint32_t int_argument_in(const py::object& value, std::string_view name, std::uint32_t min, std::uint32_t max) {
  // Python's bool is a subclass of int, so PyLong_Check alone would let True through as 1.
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) raise_wrong_type(value, name, "int");
  const long long count = PyLong_AsLongLong(value.ptr());
  if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
  // The bounds widen to long long here, so -1 stays below a minimum of 0 instead of wrapping to a
  // large unsigned number. Past this check the narrowing cast loses nothing.
  if (count < min || count > max) {
    throw py::value_error(fmt::format("{} must be between {} and {}, got {}", name, min, max, count));
  }
  return static_cast<std::uint32_t>(count);
}

bool bool_argument(const py::object& value, std::string_view name, bool default_value) {
  // Only omission selects the default; an explicit None fails the type check below.
  if (!value) return default_value;
  if (!PyBool_Check(value.ptr())) raise_wrong_type(value, name, "bool");
  return value.ptr() == Py_True;
}

std::string python_lower(const py::str& text) { return py::str(text.attr("lower")()); }

}  // namespace quenrith::bindings
