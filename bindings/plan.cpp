/*
 * Exposes the optimiser's `plan` to Python: it binds the arguments, fills an
 * `optimizer::PlanRequest`, runs the prediction through `call_with_progress` and returns the
 * result as a plain dict. No result class is involved, as the result goes through its JSON value
 * straight to Python objects. Fields of the request that the caller leaves open keep the defaults
 * of `PlanRequest`. The function exists just in an edition with measuring jobs.
 */
#include "bindings/plan.hpp"

#include <fmt/format.h>

#include "bindings/call_arguments.hpp"
#include "bindings/class_support.hpp"
#include "bindings/progress_call.hpp"
#include "bindings/split_arguments.hpp"
#include "core/json_writer.hpp"
#include "optimizer/plan.hpp"

namespace quenrith::bindings {
namespace {

namespace py = pybind11;

// The first line must stay in step with the names in `add_plan`. The default of 512 for
// `prompt_tokens` is not set in this code but comes from `PlanRequest`, so a change there has to
// be repeated here. As in any raw string of this form, a closing parenthesis directly followed by
// a double quote would end the text early.
constexpr const char* kPlanDoc = R"(plan(model_path, format=None, gpu=None, context_length=None, remeasure=False, prompt_tokens=512, rpc=None, rpc_memory=None, local_memory=None)
--

Predict, for every quantisation the model's runtime offers, the memory it
needs and how fast it generates, on this machine or on a named GPU. A GGUF
model's plan also lists the copies llama-quantize makes with an importance
matrix (Q4_K_M+imatrix, Q4_K_S+imatrix, IQ4_NL, IQ4_XS, Q3_K_M+imatrix,
IQ3_M), each row saying so.

Decoding reads every weight and the KV cache once per token, so its speed
is bounded by the bytes read over the memory bandwidth. On a GPU, the time
is divided by the share of that bound the runtime reaches; on the
processor, llama.cpp's kernels also spend cycles on every weight, spread
over the threads. The processor's read bandwidth (all cores and one) and
its clock are measured once per machine (under a second) and kept under
``~/.brimlow/cache``; a GPU's bandwidth comes from the named-GPU table, and
is unknown (no speed predicted) for a GPU the table does not name. After
``measure`` has run on this machine with a model too large for the caches,
its measured-to-predicted ratio corrects the processor's predictions.

llama.cpp's kernels are timed on this machine once, where llama-bench is
installed (a few seconds; again when llama.cpp or the processor changes,
or with ``remeasure``): their cycles per weight model the decoding, and
their prompt rate predicts prompt processing and the time to the first
token. Without llama-bench, or when the probe fails (a note), the figures
come from a table chosen by the processor's instruction set.

Parameters
----------
model_path : str
    Path to the ``.gguf`` or ``.onnx`` model file.
format : str, optional
    ``"gguf"`` or ``"onnx"``; ``None`` takes it from the file's extension.
gpu : str, optional
    Plan for this GPU (``"3080"``, ``"a100"``, ...) or ``"cpu"`` instead of
    the detected one.
context_length : int, optional
    Tokens of context the KV cache holds. Default: the model's own, at most
    4096.
remeasure : bool, optional
    Measure the memory bandwidth and llama.cpp's kernels again instead of
    using the kept figures.
prompt_tokens : int, optional
    Prompt length the time to the first token is predicted for. Default
    512.
rpc : str or list of str, optional
    Servers to split a GGUF model across: llama.cpp's ``rpc-server`` on
    each machine, ``"host:port,host:port"``. The RPC protocol has no
    authentication or encryption: run servers on a trusted network only.
    Each server's memory is asked, and the network's round trip and
    throughput to it measured once and kept under ``~/.brimlow/cache/rpc``.
    The plan gains ``split``: per quantisation, llama.cpp's default
    placement (``-ngl`` all, shares by free memory), the placement predicted
    fastest (``gpu_layers`` and ``tensor_split``), and the best with one
    more machine like the slowest server.
rpc_memory : float or list of float, optional
    GiB the model may take on each server (one number for all, or one per
    server). Default: what each server reports free.
local_memory : float, optional
    GiB the model may take on this machine (0: every layer on the
    servers). Default: the free RAM.

Returns
-------
dict
    ``model_path``, ``format``, ``param_count``, ``block_count``,
    ``context_length``, ``machine`` (bandwidths used and where they came
    from), ``efficiency``, ``overhead`` (how the memory overhead is
    counted), ``rows`` (one dict per quantisation: ``quantization``,
    ``importance_matrix`` (``None``, or for a copy made with one
    'needs an importance matrix (one pass over a text)'), ``weights_mib``,
    ``weights_source`` (the file's own tensors, their predicted
    quantised mix, or the parameter count at flat bits),
    ``kv_cache_mib``, ``overhead_mib``, ``total_mib``, ``fits_vram``,
    ``fits_ram``, ``gpu_layers``, ``tokens_per_sec``,
    ``bound_tokens_per_sec``, ``unknown``, ``prompt_tokens_per_sec``,
    ``time_to_first_token_ms``, ``kernel_source``, ...), ``kernels``
    (where llama.cpp's kernel figures came from), ``split`` (``None``
    without ``rpc``) and ``notes`` (first, the
    metadata keys whose values no model has, which are ignored).

Raises
------
RuntimeError
    If the model cannot be opened or is not a model of the format (with
    the message ``analyze_model`` gives), the GPU name is unknown, or the
    bandwidth cannot be measured.)";

}  // namespace

void add_plan(py::module_& module, const core::Edition& edition) {
  // The same switch governs `add_measure`, so an edition offers both functions or neither.
  if (!edition.measuring_jobs) return;
  // Positions in this list are the indices into `bound`, from 0 for "model_path" to 8 for
  // "local_memory"; a new name is simplest to add at the end. The 1 matches the one argument that
  // has no default. Being static, the list outlives this function, which the lambda needs on later
  // calls.
  static const Signature signature{
      "plan",
      {"model_path", "format", "gpu", "context_length", "remeasure", "prompt_tokens", "rpc", "rpc_memory",
       "local_memory"},
      1};
  // The lambda holds a reference to `edition`, not a copy, so the caller must keep that object
  // alive for as long as the module's function can be used.
  module.def(
      "plan",
      [&edition](const py::args& args, const py::kwargs& kwargs) {
        const auto bound = bind_arguments(signature, args, kwargs);
        optimizer::PlanRequest request;
        request.model_path = path_argument(bound[0], "model_path");
        request.format = optional_str_argument(bound[1], "format");
        // Lower-cased while still a Python string, so that the GPU table's keys can match: "A100"
        // becomes "a100".
        request.gpu = optional_lowered_str_argument(bound[2], "gpu");
        // A null slot (argument left out) and an explicit `None` are treated alike: the field
        // stays unset and the optimiser picks the context length from the model.
        if (bound[3] && !bound[3].is_none()) {
          // The upper limit `1u << 24` is 16777216 tokens; 0 is refused because the cache must
          // hold at least one token.
          request.context_length = int_argument_in(bound[3], "context_length", 1, 1u << 24);
        }
        request.remeasure_bandwidth = bool_argument(bound[4], "remeasure", false);
        // Leaving the field untouched keeps the default that `PlanRequest` gives it. A prompt of 0
        // tokens is refused, unlike in `measure`, where a prompt may be empty.
        if (bound[5] && !bound[5].is_none()) {
          request.prompt_tokens = int_argument_in(bound[5], "prompt_tokens", 1, 1u << 24);
        }
        request.split = split_arguments(bound[6], bound[7], bound[8]);

        // The lambda gets C++ values alone, so the work needs no Python object while it runs.
        // Conversion errors have been raised before this point, ahead of any measuring of
        // bandwidth or kernels.
        const auto result =
            call_with_progress([&](core::LineSink& sink) { return optimizer::plan(request, edition, sink); });
        // The dict is built after the work is over, back in code that may create Python objects.
        // It belongs to the caller, who can change it without affecting a later plan.
        return from_json(optimizer::to_json_value(result));
      },
      kPlanDoc);
}

}  // namespace quenrith::bindings
