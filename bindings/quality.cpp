/*
 * Registers the Python function `quality`, but only for an edition whose measuring_jobs flag is
 * set. A call goes through three stages: bind_arguments sorts the Python values into slots, the
 * slots fill a plain C++ request, and the job runs on that request through call_with_progress.
 * Every Python object is read before the job starts and the result is built after it ends, because
 * the job itself runs without the interpreter lock. Bad quantisation names are therefore refused
 * before any tool is run.
 */
#include "bindings/quality.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "bindings/call_arguments.hpp"
#include "bindings/class_support.hpp"
#include "bindings/progress_call.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "optimizer/quality.hpp"

namespace quenrith::bindings {
namespace {

namespace py = pybind11;

// The first line repeats the parameter names and order of `signature` in add_quality, and the
// names listed under `quantizations` repeat those in quantization_list's error message. Change
// them together.
constexpr const char* kQualityDoc =
    R"(quality(model_path, quantizations=None, text_path=None, context_length=None, use_cache=True, chunks=None, calibration_path=None)
--

Measure how far each quantised copy of a GGUF model strays from the model.

Makes every copy as ``measure`` does (with ``llama-quantize``, cached under
``~/.brimlow/cache/quants``), runs the model once with ``llama-perplexity``
over a text to keep its next-token distributions, then runs each copy over
the same text and context and compares it with them. The figures per copy:
the mean KL divergence with its standard error, its median and 99th
percentile, how often both pick the same most likely token (percent, with
its error), and the copy's perplexity over the model's (with its error).
The figures are kept per model, text, context and chunk count, so asking
again (or measuring the model with ``measure``, which scores its copies the
same way) costs nothing. Progress goes to standard error.

Parameters
----------
model_path : str
    Path to the ``.gguf`` model file.
quantizations : list of str, optional
    The copies to compare, from ``"Q8_0"``, ``"Q6_K"``, ``"Q5_K_M"``,
    ``"Q4_K_M"``, ``"Q4_K_S"``, ``"Q4_0"``, ``"Q3_K_M"``, ``"F16"``, the
    kinds made with an importance matrix ``"Q4_K_M+imatrix"``,
    ``"Q4_K_S+imatrix"``, ``"Q3_K_M+imatrix"``, and the i-quants
    ``"IQ4_XS"``, ``"IQ4_NL"`` and ``"IQ3_M"`` (always made with one);
    ``None`` compares the standard copies with ``"Q4_K_M+imatrix"`` and
    ``"IQ4_XS"`` beside them.
text_path : str, optional
    The evaluation text; ``None`` takes the one the package ships. The
    text decides what quality means: the user's own domain is best.
    Unless ``calibration_path`` is given, its first fifth computes the
    importance matrix and the rest is scored: a copy is never judged on
    the text its matrix was computed on. The report's ``texts`` says which.
context_length : int, optional
    Tokens per chunk; default 512, at most the model's own context.
use_cache : bool, optional
    Whether figures kept from an earlier call may be used. Default ``True``.
chunks : int, optional
    How many chunks of the text are scored; default 8. More give a
    steadier mean and take longer.
calibration_path : str, optional
    The text importance matrices are computed on (then the whole of the
    evaluation text is scored); it must differ from it.

Returns
-------
dict
    ``source_perplexity``, ``context_length``, ``chunks``,
    ``scored_tokens``, ``texts`` (which text calibrated the matrix and
    which was scored), ``rows`` (one dict per copy: its figures, whether
    it was made with an ``imatrix``, its ``file_path`` and ``file_bytes``)
    and ``notes``.

Raises
------
RuntimeError
    If the model is not a GGUF file, the text is too short for the
    context, or a tool is missing or fails.)";

// Turns a Python list or tuple of names into strategies, keeping order and duplicates. One bad
// entry raises and discards the whole list; an empty list gives an empty vector.
std::vector<core::QuantizationStrategy> quantization_list(const py::object& value) {
  // A bare str is refused here too: it is iterable, so "Q4_K_M" would otherwise be walked letter
  // by letter and fail with a puzzling message about 'Q'.
  if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) {
    throw py::type_error("quantizations must be a list of names such as 'Q4_K_M'");
  }
  std::vector<core::QuantizationStrategy> list;
  for (const py::handle item : value) {
    if (!py::isinstance<py::str>(item)) throw py::type_error("quantizations must be a list of names such as 'Q4_K_M'");
    // Names are matched in any case ("q4_k_m", "IQ4_XS", "Q4_K_M+imatrix").
    const auto upper = [](std::string text) {
      // Only ASCII letters change, whatever the locale; digits, "_", "+" and bytes of other UTF-8
      // characters pass through.
      for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      return text;
    };
    const std::string name = upper(item.cast<std::string>());
    std::optional<core::QuantizationStrategy> parsed;
    const auto& texts = core::EnumTexts<core::QuantizationStrategy>::texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Both sides are raised to upper case because the table itself has lower-case letters:
      // "q4_k_m+imatrix" and the table's "Q4_K_M+imatrix" both become "Q4_K_M+IMATRIX", which
      // matches at index 13. The cast holds because the texts stand in ordinal order, so 13 is
      // Q4_K_M_imatrix.
      if (upper(std::string(texts[i])) == name) parsed = static_cast<core::QuantizationStrategy>(i);
    }
    // Int8 and Int4 are in the shared table, so "int8" does parse; they are refused here with the
    // same message as an unknown name.
    if (!parsed || *parsed == core::QuantizationStrategy::Int8 || *parsed == core::QuantizationStrategy::Int4) {
      throw py::value_error(fmt::format(
          "unknown quantization '{}'; expected F16, Q8_0, Q6_K, Q5_K_M, Q4_K_M, Q4_K_S, Q4_0, Q3_K_M, "
          "Q4_K_M+imatrix, Q4_K_S+imatrix, Q3_K_M+imatrix, IQ4_XS, IQ4_NL or IQ3_M",
          item.cast<std::string>()));
    }
    list.push_back(*parsed);
  }
  return list;
}

}  // namespace

// The registered lambda keeps a reference to `edition`, so the descriptor must outlive the module;
// the constants in core/edition.hpp do.
void add_quality(py::module_& module, const core::Edition& edition) {
  if (!edition.measuring_jobs) return;
  // Static, so the lambda can use it without capturing it and it lasts as long as the function can
  // be called. The order of the names fixes the indices into `bound` below: bound[6] is
  // calibration_path.
  static const Signature signature{
      "quality",
      {"model_path", "quantizations", "text_path", "context_length", "use_cache", "chunks", "calibration_path"},
      1};
  module.def(
      "quality",
      [&edition](const py::args& args, const py::kwargs& kwargs) {
        const auto bound = bind_arguments(signature, args, kwargs);
        optimizer::QualityRequest request;
        request.model_path = path_argument(bound[0], "model_path");
        // A slot can be a null handle as well as None, and the null test must come first. Either
        // one leaves the request's own default in place.
        if (bound[1] && !bound[1].is_none()) request.quantizations = quantization_list(bound[1]);
        if (auto text = optional_path_argument(bound[2], "text_path")) request.text_path = *text;
        if (auto calibration = optional_path_argument(bound[6], "calibration_path")) {
          request.calibration_path = *calibration;
        }
        if (bound[3] && !bound[3].is_none()) {
          request.context_length = int_argument_in(bound[3], "context_length", 2, 1u << 24);
        }
        request.use_cache = bool_argument(bound[4], "use_cache", true);
        if (bound[5] && !bound[5].is_none()) request.chunks = int_argument_in(bound[5], "chunks", 1, 1u << 20);
        // Capturing by reference is sound although the job runs on another thread: call_released
        // joins that thread before it returns, even after Ctrl-C, so `request` outlives the work.
        const auto report =
            call_with_progress([&](core::LineSink& sink) { return optimizer::quality(request, edition, sink); });
        // Reached only on success, since a failed or interrupted job has already raised, and with
        // the interpreter lock held again, which creating Python objects requires.
        return from_json(optimizer::to_json_value(report));
      },
      kQualityDoc);
}

}  // namespace quenrith::bindings
