/*
 * Registers the Python functions that write model files: the bundle export and the two format
 * conversions. Their calls follow one path: arguments are bound to slots, the slots become plain
 * C++ values, the work runs through call_released, and its result or error is turned back into
 * Python form. The two conversions share a registration helper and a docstring template, differing
 * in their texts and in the function they point to. The registered functions keep a reference to
 * the edition, so it must outlive the module.
 */
#include "bindings/export_functions.hpp"

#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bindings/call_arguments.hpp"
#include "bindings/error_mapping.hpp"
#include "bindings/optimization_result.hpp"
#include "bindings/released_call.hpp"
#include "core/records.hpp"
#include "core/text.hpp"
#include "runtime/convert.hpp"

namespace quenrith::bindings {
namespace {

namespace fs = std::filesystem;

// The opening signature and the "--" line follow CPython's layout for text signatures. Calls are
// bound by the Signature in add_export_ollama and not by this text, so a renamed parameter or
// changed default has to be edited in both places.
constexpr const char* kExportOllamaDoc = R"(export_ollama(result, output_dir, notes=None)
--

Export an optimized model as an Ollama-compatible bundle.

Writes ``model.gguf`` (a copy of the model file that was given to
``optimize``; an ``.onnx`` model is converted with llama.cpp's
``convert_hf_to_gguf.py``, which must be on ``PATH``), a ``Modelfile``
carrying the chosen thread and GPU-layer counts (and, for a ``measure``
winner, its batch, context and server settings), and ``metadata.json``
with the whole result. Existing files of these names are replaced.

Parameters
----------
result : OptimizationResult
    A result returned by ``optimize``.
output_dir : str
    Directory of the bundle; it is created with its parents when missing.
notes : list of str, optional
    Lines for the bundle's notes (what the result costs in quality, for
    one), written into the ``Modelfile`` as comments.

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

// The two conversions' docstring: `about` says what becomes of the model and what the converter
// needs; the rest differs only in the direction and in the kind of type the converter refuses.
constexpr const char* kConversionDoc = R"({name}(input_path, output_path)
--

Convert {article} {from} model file to {to} format.

{about}

Parameters
----------
input_path : str
    Path of the ``.{from_extension}`` file to read.
output_path : str
    Path of the ``.{to_extension}`` file to write.

Returns
-------
str
    Path of the written {to} file, as the converter reports it.

Raises
------
RuntimeError
    If ``python3`` or the converter script is missing, or the conversion
    fails (unreadable input, unsupported {refused} type, unwritable output).)";

// Replaces {about} in the template. fmt does not scan inserted text again, so braces would be
// literal here, whereas in the template itself they mark placeholders.
constexpr const char* kGgufToOnnxAbout = R"(Every tensor becomes an ONNX initializer (F32 and F16 unchanged, quantised
types as float32) and every metadata entry is kept in the model's
``metadata_props``. Needs ``python3`` with the ``gguf``, ``onnx`` and
``numpy`` packages (the package's ``convert`` extra).)";

constexpr const char* kOnnxToGgufAbout = R"(Every float32 or float16 initializer becomes a GGUF tensor; metadata that
``convert_gguf_to_onnx`` stored is restored with its GGUF types. Needs
``python3`` with the ``gguf``, ``onnx`` and ``numpy`` packages (the
package's ``convert`` extra).)";

// Fills the shared template. The file extensions are derived from the format names, so "GGUF" as
// `from` also yields ".gguf" in the parameter description.
std::string conversion_doc(std::string_view name, std::string_view article, std::string_view from,
                           std::string_view to, std::string_view about, std::string_view refused) {
  return fmt::format(kConversionDoc, fmt::arg("name", name), fmt::arg("article", article), fmt::arg("from", from),
                     fmt::arg("to", to), fmt::arg("about", about), fmt::arg("from_extension", core::ascii_lower(from)),
                     fmt::arg("to_extension", core::ascii_lower(to)), fmt::arg("refused", refused));
}

using Conversion = core::Result<fs::path> (*)(const fs::path&, const fs::path&, const core::Edition&);

// Registers one conversion under `name`. The stored signature holds only a view of `name`, so the
// caller must pass text that lives as long as the module, such as a literal.
void add_conversion(py::module_& module, const core::Edition& edition, const char* name, const char* doc,
                    Conversion conversion) {
  // The lambda owns its signature and function pointer but only refers to the edition. Both
  // parameters are required, so after binding neither slot is null and path_argument can be used
  // directly.
  module.def(
      name,
      [&edition, signature = Signature{name, {"input_path", "output_path"}, 2}, conversion](
          const py::args& args, const py::kwargs& kwargs) {
        const auto bound = bind_arguments(signature, args, kwargs);
        const std::string input = path_argument(bound[0], "input_path");
        const std::string output = path_argument(bound[1], "output_path");
        // Both paths are plain strings by now, so the inner callable touches no Python object.
        // value_or_raise raises a failed conversion before display_path is reached.
        return core::display_path(value_or_raise(call_released([&] { return conversion(input, output, edition); })));
      },
      doc);
}

}  // namespace

// Builds the object whose compact text export_ollama returns to Python, so the key names here are
// what callers parse and must agree with the docstring.
core::JsonValue manifest_json(const exporter::ExportManifest& manifest) {
  core::JsonValue commands = core::JsonValue::array();
  for (const std::string& command : manifest.ollama_commands) commands.push_back(command);
  // Written in sorted key order; the JSON value keeps insertion order.
  core::JsonValue json = core::JsonValue::object();
  // A new key has to be inserted at its alphabetical place, since nothing sorts them later.
  json["model_gguf_path"] = core::display_path(manifest.model_gguf_path);
  json["modelfile_path"] = core::display_path(manifest.modelfile_path);
  json["ollama_commands"] = std::move(commands);
  json["output_dir"] = core::display_path(manifest.output_dir);
  return json;
}

void add_export_ollama(py::module_& module, const core::Edition& edition) {
  // Static storage lets the lambda use the signature without capturing it. The 2 leaves `notes`
  // optional, so bound[2] may be null.
  static const Signature signature{"export_ollama", {"result", "output_dir", "notes"}, 2};
  module.def(
      "export_ollama",
      [&edition](const py::args& args, const py::kwargs& kwargs) {
        const auto bound = bind_arguments(signature, args, kwargs);
        // Tested before the cast so that a wrong object gets the same wording as other argument
        // errors. The reference taken next stays valid because bound[0] holds the Python object.
        if (!py::isinstance<PyOptimizationResult>(bound[0])) raise_wrong_type(bound[0], "result", "OptimizationResult");
        const auto& result = bound[0].cast<const PyOptimizationResult&>();
        const std::string output_dir = path_argument(bound[1], "output_dir");
        std::vector<std::string> notes;
        // Omitted and None both leave `notes` empty.
        if (bound[2] && !bound[2].is_none()) {
          // Reports the whole argument and not the offending item: notes=[1] says that a 'list'
          // object cannot be converted to 'list of str'.
          const auto wrong = [&] { raise_wrong_type(bound[2], "notes", "list of str"); };
          // A str is iterable too; without this test "abc" would be taken as the three notes "a",
          // "b" and "c".
          if (!py::isinstance<py::list>(bound[2]) && !py::isinstance<py::tuple>(bound[2])) wrong();
          for (const py::handle note : bound[2]) {
            if (!py::isinstance<py::str>(note)) wrong();
            notes.push_back(note.cast<std::string>());
          }
        }

        // Copies of what the worker reads, taken while the interpreter lock is held.
        const core::OptimizationResult inner = result.inner;
        const std::filesystem::path model_path = result.model_path;
        const std::optional<exporter::ModelfileTuning> tuning = result.tuning;
        // The callable refers to locals by reference, all of them C++ values, including the
        // strings already copied out of `notes`. An export error is raised here with its own text,
        // outside the try block below.
        const auto manifest = value_or_raise(call_released(
            [&] { return exporter::export_ollama(inner, model_path, output_dir, edition, notes, tuning); }));
        // Covers serialization only, so its failure gets a message of its own. The exception
        // thrown from the handler is not caught again here.
        try {
          return core::write_json(manifest_json(manifest), core::JsonLayout::Compact);
        } catch (const std::exception& error) {
          raise_runtime_error(fmt::format("failed to serialize export manifest: {}", error.what()));
        }
      },
      kExportOllamaDoc);
}

void add_convert_gguf_to_onnx(py::module_& module, const core::Edition& edition) {
  // Built on the first call and kept, so the pointer from c_str() stays valid after registration
  // returns.
  static const std::string doc =
      conversion_doc("convert_gguf_to_onnx", "a", "GGUF", "ONNX", kGgufToOnnxAbout, "tensor");
  add_conversion(module, edition, "convert_gguf_to_onnx", doc.c_str(), &runtime::gguf_to_onnx);
}

void add_convert_onnx_to_gguf(py::module_& module, const core::Edition& edition) {
  // "element" completes the phrase "unsupported element type" in the Raises section, where the
  // opposite direction says "tensor"; "an" fits the spoken "ONNX".
  static const std::string doc =
      conversion_doc("convert_onnx_to_gguf", "an", "ONNX", "GGUF", kOnnxToGgufAbout, "element");
  add_conversion(module, edition, "convert_onnx_to_gguf", doc.c_str(), &runtime::onnx_to_gguf);
}

}  // namespace quenrith::bindings
