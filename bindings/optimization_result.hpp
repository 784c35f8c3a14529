// The Python class `OptimizationResult`: the chosen configuration with its figures, the model
// path it was found for and the re-quantised model's path.
//
// Instances are made only by this layer (`make_optimization_result`): calling the class raises
// TypeError, attributes are read-only, there is no instance dict and no subclassing.
#pragma once

#include <filesystem>
#include <optional>

#include <pybind11/pybind11.h>

#include "core/edition.hpp"
#include "core/records.hpp"
#include "export/ollama_export.hpp"

namespace quenrith::bindings {

struct PyOptimizationResult {
  std::filesystem::path model_path;
  std::optional<std::filesystem::path> output_path;
  core::OptimizationResult inner;
  // A measured winner's knobs and workload, for the Modelfile an export writes.
  std::optional<exporter::ModelfileTuning> tuning = std::nullopt;
};

void add_optimization_result_class(pybind11::module_& module, const core::Edition& edition);

// A new Python object of the class registered by the module that is running.
pybind11::object make_optimization_result(PyOptimizationResult result);

}  // namespace quenrith::bindings
