/*
 * Runs the optimiser for Python and returns the chosen configuration. At registration
 * `add_optimize` picks a signature and docstring by whether the edition has a result cache. At
 * call time the lambda binds the arguments by position, fills an `OptimizeRequest`, runs it
 * through `call_with_progress` and wraps the outcome with the model path. The lambda keeps
 * references to the edition and to a static signature, so the edition must outlive the module.
 */
#include "bindings/optimize.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "bindings/call_arguments.hpp"
#include "bindings/optimization_result.hpp"
#include "bindings/progress_call.hpp"
#include "optimizer/optimize.hpp"

namespace quenrith::bindings {
namespace {

// The text signature differs between the editions; the rest of the docstring does not.
constexpr const char* kSignatureWithCache =
    "optimize(model_path, format, gpu=None, max_latency_ms=None, output_path=None, use_cache=True)";
// Must list the same names in the same order as `without_cache` below, since Python's
// introspection shows this text while the binding uses that list.
constexpr const char* kSignatureWithoutCache = "optimize(model_path, format, gpu=None, max_latency_ms=None, output_path=None)";

constexpr const char* kDocBody = R"(Run the full optimization pipeline for the given model.

Profiles this machine (or plans for the GPU named by ``gpu``), reads the
model's header, estimates the best runtime configuration and, when no
estimate meets ``max_latency_ms``, benchmarks every candidate
configuration with the installed inference tools. Afterwards the model
is re-quantized to the chosen quantization with ``llama-quantize``,
into ``{stem}-optimized.gguf`` next to the input unless ``output_path``
is given; when that fails (tool missing, ONNX model) a warning is printed
and ``output_path`` of the result is ``None``. Progress goes to standard
error.

Parameters
----------
model_path : str
    Path to the ``.gguf`` or ``.onnx`` model file.
format : str or None
    ``"gguf"`` or ``"onnx"``, in any letter case; ``None`` takes it from the
    file's extension.
gpu : str, optional
    Name of the GPU to plan for instead of the detected one, such as
    ``"4090"``, ``"RTX 3090"`` or ``"a100"``; ``"cpu"`` plans for CPU-only
    execution. ``None`` keeps the detected GPU.
max_latency_ms : float, optional
    Ceiling on the per-token latency in milliseconds. ``None`` means no
    ceiling.
output_path : str, optional
    Where the re-quantized model goes. ``None`` derives the path from
    ``model_path``.
use_cache : bool, optional
    Whether a stored result for this model file and machine may be
    returned, and the new result stored (``~/.brimlow/cache``). Default
    ``True``.

Returns
-------
OptimizationResult
    The chosen configuration with its throughput, latency and peak
    memory, and the path of the re-quantized model.

Raises
------
RuntimeError
    If no valid configuration could be benchmarked, the path is invalid,
    the format is not ``"gguf"`` or ``"onnx"`` (or cannot be told from the
    extension), or the GPU name is not recognised.
KeyboardInterrupt
    On Ctrl-C (when called from the main thread); the running tools are
    stopped first, and nothing is cached or re-quantized.

Other Python threads run while the call waits on its tools.)";

}  // namespace

void add_optimize(py::module_& module, const core::Edition& edition) {
  // The 2 makes `model_path` and `format` required: `format` may be `None`, but it has to be
  // passed, unlike in `measure`. The signatures are static because the lambda outlives this
  // function.
  static const Signature with_cache{
      "optimize", {"model_path", "format", "gpu", "max_latency_ms", "output_path", "use_cache"}, 2};
  static const Signature without_cache{"optimize", {"model_path", "format", "gpu", "max_latency_ms", "output_path"}, 2};
  // Python splits the docstring at the `--` line: the part before it becomes the text signature,
  // the rest the help text.
  static const std::string doc_with_cache = fmt::format("{}\n--\n\n{}", kSignatureWithCache, kDocBody);
  static const std::string doc_without_cache = fmt::format("{}\n--\n\n{}", kSignatureWithoutCache, kDocBody);
  const Signature& signature = edition.result_cache ? with_cache : without_cache;

  module.def(
      "optimize",
      [&edition, &signature](const py::args& args, const py::kwargs& kwargs) {
        const auto bound = bind_arguments(signature, args, kwargs);
        optimizer::OptimizeRequest request;
        const std::string model_path = path_argument(bound[0], "model_path");
        request.model_path = model_path;
        request.format = optional_str_argument(bound[1], "format");
        request.gpu = optional_lowered_str_argument(bound[2], "gpu");
        request.max_latency_ms = optional_positive_float_argument(bound[3], "max_latency_ms");
        request.output_path = optional_path_argument(bound[4], "output_path");
        // The order of the test matters: without a result cache the signature has five parameters,
        // so there is no `bound[5]` to read. The short circuit skips it and leaves caching off;
        // with a cache, an omitted `use_cache` means true.
        request.use_cache = edition.result_cache && bool_argument(bound[5], "use_cache", true);

        // The arguments have all been converted by here, so the work needs no Python objects while
        // other threads run.
        auto outcome =
            call_with_progress([&](core::LineSink& sink) { return optimizer::optimize(request, edition, sink); });
        // Nothing sets `tuning`, so it stays empty, whereas the winner of a measurement may carry
        // one. `model_path` is the input model; the re-quantised copy, if there is one, goes in
        // `output_path`.
        return make_optimization_result(
            PyOptimizationResult{model_path, std::move(outcome.output_path), outcome.result});
      },
      edition.result_cache ? doc_with_cache.c_str() : doc_without_cache.c_str());
}

}  // namespace quenrith::bindings
