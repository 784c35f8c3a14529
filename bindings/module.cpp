/*
 * Assembles the extension module for one edition. The docstring settings come first, then the
 * error translator, then the classes and functions. The edition is handed on to the registering
 * functions, some of which keep a reference to it, so it must outlive the module.
 */
#include "bindings/module.hpp"

#include <fmt/format.h>

#include "bindings/analyze_model.hpp"
#include "bindings/error_mapping.hpp"
#include "bindings/export_functions.hpp"
#include "bindings/hardware_profile.hpp"
#include "bindings/measure.hpp"
#include "bindings/optimization_result.hpp"
#include "bindings/optimize.hpp"
#include "bindings/plan.hpp"
#include "bindings/quality.hpp"

namespace quenrith::bindings {

namespace py = pybind11;

namespace {

// For a product `abc` the import line reads `from abc._abc import ...`.
std::string module_doc(const core::Edition& edition) {
  return fmt::format(
      "{0}'s native extension module.\n"
      "\n"
      "Exposes hardware profiling, optimization, and Ollama export to Python.\n"
      "Imported as `from {1}._{1} import ...` (or via `{1}`'s\n"
      "re-exports in `__init__.py`).",
      edition.display_name, edition.product);
}

}  // namespace

void register_module(py::module_& module, const core::Edition& edition) {
  // Our docstrings carry their own text signatures for Python's introspection.
  static py::options options;
  // `py::options` undoes its settings when destroyed, so the object is static and the setting
  // stays in force. It must come before the registrations, or pybind11 would put its own signature
  // line ahead of ours.
  options.disable_function_signatures();

  module.doc() = module_doc(edition);
  register_fault_translator();
  add_hardware_profile_class(module, edition);
  add_optimization_result_class(module, edition);
  add_profile_hardware(module, edition);
  add_optimize(module, edition);
  add_export_ollama(module, edition);
  add_analyze_model(module, edition);
  add_convert_gguf_to_onnx(module, edition);
  add_convert_onnx_to_gguf(module, edition);
  add_measure(module, edition);
  add_plan(module, edition);
  add_quality(module, edition);
}

}  // namespace quenrith::bindings
