#include "bindings/error_mapping.hpp"

#include <exception>
#include <string>

namespace quenrith::bindings {

namespace py = pybind11;

void raise_runtime_error(std::string_view message) {
  // From the whole bytes rather than a C string: a NUL inside a message (a path or a tool's
  // output quoted in it) must not cut the rest away.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) throw py::error_already_set();
  PyErr_SetObject(PyExc_RuntimeError, text);
  Py_DECREF(text);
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
