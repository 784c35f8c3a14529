#include "bindings/export_functions.hpp"

#include <exception>
#include <string>

#include <fmt/format.h>

#include "bindings/call_arguments.hpp"
#include "bindings/error_mapping.hpp"
#include "bindings/optimization_result.hpp"
#include "bindings/released_call.hpp"
#include "core/records.hpp"
#include "runtime/convert.hpp"

namespace quenrith::bindings {
namespace {

namespace fs = std::filesystem;

constexpr const char* kExportOllamaDoc = R"(export_ollama(result, output_dir)
--

Export an optimized model as an Ollama-compatible bundle.

Writes ``model.gguf`` (a copy of the model file that was given to
``optimize``; an ``.onnx`` model is converted with llama.cpp's
``convert_hf_to_gguf.py``, which must be on ``PATH``), a ``Modelfile``
carrying the chosen thread and GPU-layer counts, and ``metadata.json``
with the whole result. Existing files of these names are replaced.

Parameters
----------
result : OptimizationResult
    A result returned by ``optimize``.
output_dir : str
    Directory of the bundle; it is created with its parents when missing.

Returns
-------
str
    JSON text with the keys ``model_gguf_path``, ``modelfile_path``,
    ``ollama_commands`` (the two commands that import and run the model)
    and ``output_dir``.

Raises
------
RuntimeError
    If the directory cannot be created, the model cannot be converted or
    copied, or a file cannot be written.)";

constexpr const char* kGgufToOnnxDoc = R"(convert_gguf_to_onnx(input_path, output_path)
--

Convert a GGUF model file to ONNX format.

Every tensor becomes an ONNX initializer (F32 and F16 unchanged, quantised
types as float32) and every metadata entry is kept in the model's
``metadata_props``. Needs ``python3`` with the ``gguf``, ``onnx`` and
``numpy`` packages (the package's ``convert`` extra).

Parameters
----------
input_path : str
    Path of the ``.gguf`` file to read.
output_path : str
    Path of the ``.onnx`` file to write.

Returns
-------
str
    Path of the written ONNX file, as the converter reports it.

Raises
------
RuntimeError
    If ``python3`` or the converter script is missing, or the conversion
    fails (unreadable input, unsupported tensor type, unwritable output).)";

constexpr const char* kOnnxToGgufDoc = R"(convert_onnx_to_gguf(input_path, output_path)
--

Convert an ONNX model file to GGUF format.

Every float32 or float16 initializer becomes a GGUF tensor; metadata that
``convert_gguf_to_onnx`` stored is restored with its GGUF types. Needs
``python3`` with the ``gguf``, ``onnx`` and ``numpy`` packages (the
package's ``convert`` extra).

Parameters
----------
input_path : str
    Path of the ``.onnx`` file to read.
output_path : str
    Path of the ``.gguf`` file to write.

Returns
-------
str
    Path of the written GGUF file, as the converter reports it.

Raises
------
RuntimeError
    If ``python3`` or the converter script is missing, or the conversion
    fails (unreadable input, unsupported element type, unwritable output).)";

using Conversion = core::Result<fs::path> (*)(const fs::path&, const fs::path&, const core::Edition&);

void add_conversion(py::module_& module, const core::Edition& edition, const char* name, const char* doc,
                    Conversion conversion) {
  module.def(
      name,
      [&edition, signature = Signature{name, {"input_path", "output_path"}, 2}, conversion](
          const py::args& args, const py::kwargs& kwargs) {
        const auto bound = bind_arguments(signature, args, kwargs);
        const std::string input = path_argument(bound[0], "input_path");
        const std::string output = path_argument(bound[1], "output_path");
        auto written = call_released([&] { return conversion(input, output, edition); });
        if (!written) to_py_err(written.error());
        return core::display_path(*written);
      },
      doc);
}

}  // namespace

core::JsonValue manifest_json(const exporter::ExportManifest& manifest) {
  core::JsonValue commands = core::JsonValue::array();
  for (const std::string& command : manifest.ollama_commands) commands.push_back(command);
  // Written in sorted key order; the JSON value keeps insertion order.
  core::JsonValue json = core::JsonValue::object();
  json["model_gguf_path"] = core::display_path(manifest.model_gguf_path);
  json["modelfile_path"] = core::display_path(manifest.modelfile_path);
  json["ollama_commands"] = std::move(commands);
  json["output_dir"] = core::display_path(manifest.output_dir);
  return json;
}

void add_export_ollama(py::module_& module, const core::Edition& edition) {
  static const Signature signature{"export_ollama", {"result", "output_dir"}, 2};
  module.def(
      "export_ollama",
      [&edition](const py::args& args, const py::kwargs& kwargs) {
        const auto bound = bind_arguments(signature, args, kwargs);
        if (!py::isinstance<PyOptimizationResult>(bound[0])) raise_wrong_type(bound[0], "result", "OptimizationResult");
        const auto& result = bound[0].cast<const PyOptimizationResult&>();
        const std::string output_dir = path_argument(bound[1], "output_dir");

        // Copies of what the worker reads, taken while the interpreter lock is held.
        const core::OptimizationResult inner = result.inner;
        const std::filesystem::path model_path = result.model_path;
        auto manifest = call_released([&] { return exporter::export_ollama(inner, model_path, output_dir, edition); });
        if (!manifest) to_py_err(manifest.error());
        try {
          return core::write_json(manifest_json(*manifest), core::JsonLayout::Compact);
        } catch (const std::exception& error) {
          raise_runtime_error(fmt::format("failed to serialize export manifest: {}", error.what()));
        }
      },
      kExportOllamaDoc);
}

void add_convert_gguf_to_onnx(py::module_& module, const core::Edition& edition) {
  add_conversion(module, edition, "convert_gguf_to_onnx", kGgufToOnnxDoc, &runtime::gguf_to_onnx);
}

void add_convert_onnx_to_gguf(py::module_& module, const core::Edition& edition) {
  add_conversion(module, edition, "convert_onnx_to_gguf", kOnnxToGgufDoc, &runtime::onnx_to_gguf);
}

}  // namespace quenrith::bindings
