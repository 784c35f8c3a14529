#include "bindings/optimize.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "bindings/call_arguments.hpp"
#include "bindings/error_mapping.hpp"
#include "bindings/gpu_lookup.hpp"
#include "bindings/optimization_result.hpp"
#include "bindings/optimize_steps.hpp"
#include "export/requantize.hpp"
#include "hardware/profile.hpp"
#include "model-ir/model_ir.hpp"
#include "optimizer/pipeline.hpp"
#include "optimizer/progress.hpp"

namespace quenrith::bindings {
namespace {

constexpr const char* kDoc =
    R"(optimize(model_path, format, gpu=None, max_latency_ms=None, output_path=None, use_cache=True)
--

Run the full optimization pipeline for the given model.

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
format : str
    ``"gguf"`` or ``"onnx"``, in any letter case.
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
    the format is not ``"gguf"`` or ``"onnx"``, or the GPU name is not
    recognised.)";

}  // namespace

void add_optimize(py::module_& module, const core::Edition& edition) {
  static const Signature signature{
      "optimize", {"model_path", "format", "gpu", "max_latency_ms", "output_path", "use_cache"}, 2};
  module.def(
      "optimize",
      [&edition](const py::args& args, const py::kwargs& kwargs) {
        const auto bound = bind_arguments(signature, args, kwargs);
        const std::string model_path = str_argument(bound[0], "model_path");
        const std::string format_word = str_argument(bound[1], "format");
        const bool gpu_given = optional_str_argument(bound[2], "gpu").has_value();
        const std::optional<double> max_latency_ms = optional_float_argument(bound[3], "max_latency_ms");
        const std::optional<std::string> output_path = optional_str_argument(bound[4], "output_path");
        const bool use_cache = bool_argument(bound[5], "use_cache", true);

        const auto format = parse_model_format(format_word);
        if (!format) raise_runtime_error(format.error());
        const core::ModelInfo model = model_info(model_path, *format, model_ir::parse_model(model_path, edition));

        core::HardwareProfile hw = hardware::profile(edition);
        if (gpu_given) {
          const GpuLookup gpu = lookup_gpu(py::str(bound[2]));
          if (!gpu) raise_runtime_error(gpu.error());
          hw.gpu = *gpu;
        }

        optimizer::StderrLineSink sink;
        auto chosen = optimizer::run_optimization(model, hw, max_latency_ms, use_cache, sink);
        if (!chosen) to_py_err(chosen.error());

        std::optional<std::filesystem::path> written = derive_output_path(model_path, output_path);
        if (auto quantized = exporter::quantize_gguf(model_path, *written, chosen->config.quantization); !quantized) {
          sink.line(fmt::format("{}Warning: quantization failed: {}", edition.log_prefix(), quantized.error().message()));
          written.reset();
        }
        return make_optimization_result(PyOptimizationResult{model_path, std::move(written), *chosen});
      },
      kDoc);
}

}  // namespace quenrith::bindings
