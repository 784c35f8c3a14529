/*
 * Shows one chosen configuration to Python as a read-only object. `optimize` and a measure
 * report's `best` fill a `PyOptimizationResult` and pass it to `make_optimization_result`, which
 * works once `add_optimization_result_class` has registered the type. The properties read from the
 * struct held in the object, while the model path and the tuning have no property of their own and
 * travel along for C++ code that receives the object.
 */
#include "bindings/optimization_result.hpp"

#include <fmt/format.h>

#include "bindings/class_support.hpp"
#include "core/record_json.hpp"
#include "core/text_format.hpp"

namespace quenrith::bindings {

namespace py = pybind11;

namespace {

constexpr const char* kClassDoc =
    "Python-facing wrapper around [`OptimizationResult`].\n"
    "\n"
    "Returned by `optimize()`. Contains both the benchmark result and the path\n"
    "to the re-quantized model produced by `llama-quantize`.";

}  // namespace

// The edition is left unnamed because the class is the same in all editions.
void add_optimization_result_class(py::module_& module, const core::Edition& /*edition*/) {
  py::class_<PyOptimizationResult> cls(module, "OptimizationResult", py::module_local(), py::is_final(),
                                       kClassDoc);
  cls.def(
      "to_json",
      [](const PyOptimizationResult& self) {
        // The JSON covers `inner` alone: the model path, the output path and the tuning are not in
        // it.
        return core::write_json(core::to_json_value(self.inner), core::JsonLayout::Compact);
      },
      "to_json($self)\n--\n\nSerialize the result to a JSON string.");
  // The name is copied into a `std::string`, which pybind11 turns into a Python str.
  cls.def_property_readonly(
      "runtime", [](const PyOptimizationResult& self) { return std::string(core::to_text(self.inner.config.runtime)); },
      "Runtime name (e.g. `\"LlamaCpp\"`, `\"OnnxRuntime\"`, `\"TensorRT\"`).");
  cls.def_property_readonly(
      "quantization",
      [](const PyOptimizationResult& self) { return std::string(core::to_text(self.inner.config.quantization)); },
      "Quantization strategy name (e.g. `\"Q4_K_M\"`, `\"F16\"`).");
  cls.def_property_readonly(
      "threads", [](const PyOptimizationResult& self) { return self.inner.config.threads; },
      "Number of CPU threads used by the selected configuration.");
  cls.def_property_readonly(
      "gpu_layers", [](const PyOptimizationResult& self) { return self.inner.config.gpu_layers; },
      "Number of transformer layers offloaded to the GPU (0 = CPU-only).");
  cls.def_property_readonly(
      "tokens_per_sec", [](const PyOptimizationResult& self) { return self.inner.metrics.tokens_per_sec; },
      "Sustained throughput in tokens per second.");
  cls.def_property_readonly(
      "latency_ms", [](const PyOptimizationResult& self) { return self.inner.metrics.latency_ms; },
      "End-to-end inference latency in milliseconds.");
  cls.def_property_readonly(
      "peak_memory_mb", [](const PyOptimizationResult& self) { return self.inner.metrics.peak_memory_mb; },
      "Peak memory usage during the benchmark run, in megabytes.");
  cls.def_property_readonly(
      "output_path",
      [](const PyOptimizationResult& self) {
        return optional_value(self.output_path, [](const auto& path) { return core::display_path(path); });
      },
      "Path to the re-quantized output model, or `None` if `llama-quantize`\n"
      "was not available and quantization was skipped.");
  // A rate of 41.26 appears as `tps=41.3`; `tokens_per_sec` gives the unrounded figure.
  cls.def("__repr__", [](const PyOptimizationResult& self) {
    return fmt::format("OptimizationResult(runtime={}, quant={}, tps={})", core::to_text(self.inner.config.runtime),
                       core::to_text(self.inner.config.quantization),
                       core::format_fixed(self.inner.metrics.tokens_per_sec, 1));
  });
  seal_class(cls, "OptimizationResult");
}

// Taking the struct by value and moving it hands its contents to the new Python object. Since a
// Python object is created, the interpreter lock must be held.
py::object make_optimization_result(PyOptimizationResult result) { return py::cast(std::move(result)); }

}  // namespace quenrith::bindings
