#include "bindings/error_mapping.hpp"

#include <exception>
#include <string>

namespace quenrith::bindings {

namespace py = pybind11;

void raise_runtime_error(std::string_view message) {
  PyErr_SetString(PyExc_RuntimeError, std::string(message).c_str());
  throw py::error_already_set();
}

void to_py_err(const core::Error& error) { raise_runtime_error(error.chain_text()); }

void register_fault_translator() {
  // Module-local, so the two editions loaded in one interpreter never translate for each other.
  py::register_local_exception_translator([](std::exception_ptr fault) {
    try {
      if (fault) std::rethrow_exception(fault);
    } catch (const py::builtin_exception&) {
      throw;  // TypeErrors and friends raised on purpose
    } catch (const py::error_already_set&) {
      throw;
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, (std::string("internal error: ") + e.what()).c_str());
    }
  });
}

}  // namespace quenrith::bindings
