/*
 * Turns a model file into a Python dict: the Python arguments are bound to one path, the parser
 * reads the file, and the parsed description is copied key by key. A parse error leaves through
 * value_or_raise, so the dict is built only from a successful result. One edition steers both the
 * parser and the choice of keys.
 */
#include "bindings/analyze_model.hpp"

#include <optional>
#include <string>

#include "bindings/call_arguments.hpp"
#include "bindings/class_support.hpp"
#include "bindings/error_mapping.hpp"

namespace quenrith::bindings {
namespace {

// The first line and the `--` follow CPython's text-signature convention, which lets
// inspect.signature show the parameter name.
constexpr const char* kDoc = R"(analyze_model(model_path)
--

Inspect a model file and return its IR metadata as a Python dictionary.

Parameters
----------
model_path : str
    Path to a ``.gguf`` or ``.onnx`` model file.

Returns
-------
dict
    Keys include ``format``, ``param_count``, ``architecture``,
    ``context_length`` and ``layer_count``.

Raises
------
RuntimeError
    If the file cannot be read or its header cannot be parsed.)";

}  // namespace

py::dict model_ir_to_dict(const model_ir::ModelIR& model, const core::Edition& edition) {
  py::dict d;
  d["format"] = std::string(core::format_word(model.format));
  d["param_count"] = optional_value(model.param_count);
  d["architecture"] = optional_value(model.architecture);
  d["context_length"] = optional_value(model.context_length);
  d["layer_count"] = optional_value(model.layer_count);
  // Python dicts keep insertion order, so moving an assignment across this return or among its
  // neighbours changes what callers see.
  if (!edition.detailed_model_ir) return d;
  d["hidden_size"] = optional_value(model.hidden_size);
  d["attention_head_count"] = optional_value(model.attention_head_count);
  d["attention_head_count_kv"] = optional_value(model.attention_head_count_kv);
  d["feed_forward_length"] = optional_value(model.feed_forward_length);
  d["kv_cache_size_mb"] = optional_value(model.kv_cache_size_mb);
  d["memory_footprint_mb"] = optional_value(model.memory_footprint_mb);
  d["flops_per_token"] = optional_value(model.flops_per_token);
  return d;
}

// The registered function keeps a reference to `edition`, which must therefore outlive the module.
void add_analyze_model(py::module_& module, const core::Edition& edition) {
  // Static, so the lambda can use it without a capture after this function has returned.
  static const Signature signature{"analyze_model", {"model_path"}, 1};
  module.def(
      "analyze_model",
      [&edition](const py::args& args, const py::kwargs& kwargs) {
        const auto bound = bind_arguments(signature, args, kwargs);
        const std::string model_path = path_argument(bound[0], "model_path");
        return model_ir_to_dict(value_or_raise(model_ir::parse_model(model_path, edition)), edition);
      },
      kDoc);
}

}  // namespace quenrith::bindings
