// The module functions that hand a result or a model file to the export and conversion work:
// `export_ollama` (an Ollama bundle for an OptimizationResult object) and `convert_gguf_to_onnx`
// / `convert_onnx_to_gguf` (through the package's converter scripts).
//
// Each is registered separately, because the module interleaves them with other functions.
// Failures of the work become RuntimeError with the whole cause chain; argument problems are
// TypeErrors raised before any work starts.
#pragma once

#include <pybind11/pybind11.h>

#include "core/edition.hpp"
#include "core/json_writer.hpp"
#include "export/ollama_export.hpp"

namespace quenrith::bindings {

// The manifest as export_ollama returns it: members sorted by key (model_gguf_path,
// modelfile_path, ollama_commands, output_dir), paths in their display form.
core::JsonValue manifest_json(const exporter::ExportManifest& manifest);

void add_export_ollama(pybind11::module_& module, const core::Edition& edition);
void add_convert_gguf_to_onnx(pybind11::module_& module, const core::Edition& edition);
void add_convert_onnx_to_gguf(pybind11::module_& module, const core::Edition& edition);

}  // namespace quenrith::bindings
