// The one place where the system's errors become Python exceptions.
//
// A general error becomes RuntimeError whose text is its message followed by each cause's
// message, each preceded by ": ". A plain message becomes RuntimeError unchanged. Argument
// problems are TypeErrors raised by call_arguments.hpp; an unexpected C++ exception inside a
// call is raised as RuntimeError "internal error: ..." rather than ending the interpreter.
#pragma once

#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

#include "core/error.hpp"

namespace quenrith::bindings {

[[noreturn]] void to_py_err(const core::Error& error);
[[noreturn]] void raise_runtime_error(std::string_view message);

// The value of `result`; its error raised with to_py_err.
template <class T>
T value_or_raise(core::Result<T>&& result) {
  if (!result) to_py_err(result.error());
  return std::move(*result);
}

// Registers, for the calling module only, the translation of an unexpected C++ exception into
// RuntimeError "internal error: ...".
void register_fault_translator();

}  // namespace quenrith::bindings
