// plan: what each quantisation of a model needs and how fast it would generate, for this
// machine or a named GPU, from the model's bytes and the memory bandwidths.
//
// For every quantisation the model's runtime offers (llama.cpp for GGUF: F16, Q8_0, Q4_K_M,
// Q4_0, then the copies made with an importance matrix, each row saying so; ONNX Runtime for
// ONNX: F16, Int8): the memory it needs (the weights: the file's own bytes
// for its quantisation and llama-quantize's mix for the others; the KV cache llama.cpp allocates
// at the context length (core/kv_cache.hpp: F16 cells, sliding-window layers holding their window
// only); and an overhead of 10 % of both plus
// 256 MiB for compute buffers and the runtime itself), whether that fits in VRAM and in free
// RAM, how many of the model's blocks fit on the GPU (never more than it has), and the
// decoding speed prediction/decoding_model.hpp predicts with the bandwidths and efficiencies
// used, which the plan reports beside the rows. The processor's bandwidths (all cores, one
// core) and its core clock are this machine's, measured once and kept
// (prediction/machine_record.hpp); with llama.cpp's kernel cycles per weight they model its
// cores. A GPU's bandwidth is the named-GPU table's, unknown for a GPU the table does not name.
// Once a measured run has calibrated a runtime on this machine, its efficiency replaces the
// default for the processor. An ONNX model has no block count (its layer count counts graph
// nodes), so nothing of it is placed on a GPU.
//
// The weights are the GGUF file's own tensors at their stored types for the file's own
// quantisation, and the mix llama-quantize would write for the others
// (prediction/quantized_size.hpp); decoding reads them once per token, but one row of the token
// embedding unless it doubles as the output layer. Without readable tensor infos (an ONNX model,
// a metadata-only or damaged GGUF file), every weight at the quantisation's bits per weight,
// with a note saying so; each row names its source.
//
// llama.cpp's kernel figures (cycles per weight while decoding, and per weight and token while
// processing a prompt) are this machine's, from the kernel probe (kernel_probe/kernel_probe.hpp)
// where llama-bench is installed, else the instruction-set table's; the plan names which. With
// them each llama.cpp row also predicts prompt processing and the time to the first token of a
// prompt of `prompt_tokens`, on the processor only.
//
// Blocks while the bandwidth is measured (under a second, first call per machine only) and
// while the kernel probe runs (a few seconds, again only when llama.cpp or the processor
// changed, or on request).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "core/records.hpp"
#include "optimizer/kernel_probe/kernel_probe.hpp"
#include "optimizer/prediction/config_prediction.hpp"
#include "optimizer/prediction/decoding_model.hpp"
#include "optimizer/prediction/memory_overhead.hpp"
#include "optimizer/prediction/machine_record.hpp"
#include "optimizer/prediction/quantized_size.hpp"
#include "optimizer/split_machines.hpp"
#include "optimizer/splitting/split_plan.hpp"
#include "core/progress.hpp"

namespace quenrith::optimizer {

struct PlanRequest {
  std::filesystem::path model_path;
  std::optional<std::string> format;  // absent: from the file's extension
  std::optional<std::string> gpu;     // a table name, already lower-cased; absent keeps the detected GPU
  std::optional<std::uint32_t> context_length;
  std::uint32_t prompt_tokens = kDefaultPromptTokens;  // at least 1
  bool remeasure_bandwidth = false;  // the kernel probe too (and the servers' network)
  // Servers to split a GGUF model across (llama.cpp's rpc-server; split_machines.hpp): with any,
  // the plan gains a split section.
  SplitRequest split;
};

// What a row of a kind made with an importance matrix says of it.
inline constexpr std::string_view kNeedsImportanceMatrix = "needs an importance matrix (one pass over a text)";

struct PlanRow {
  core::RuntimeKind runtime = core::RuntimeKind::LlamaCpp;
  core::QuantizationStrategy quantization = core::QuantizationStrategy::F16;
  bool needs_importance_matrix = false;  // a copy llama-quantize makes only with one
  // Mebibytes; absent without a parameter count (the cache also without the model's shape).
  std::optional<double> weights_mib;
  std::optional<WeightSource> weights_source;  // where `weights_mib` and the bytes per token come from
  std::optional<double> kv_cache_mib;
  std::optional<double> overhead_mib;
  std::optional<double> total_mib;
  std::optional<bool> fits_vram;  // absent without a GPU
  std::optional<bool> fits_ram;   // the part left on the processor, against free RAM
  std::uint32_t gpu_layers = 0;
  DecodePrediction decoding;
  PromptPrediction prompt;
};

struct PlanReport {
  PredictionInputs inputs;
  bool gpu_named = false;
  std::string cpu_bandwidth_source;  // "measured now" or "measured {date}"
  std::string cpu_efficiency_source; // "default" or "calibrated {date} on {quantisation}"
  std::optional<KernelFiguresOutcome> kernels;  // a llama.cpp plan only
  std::vector<PlanRow> rows;
  std::optional<SplitPlan> split;  // with servers to split across
  std::vector<std::string> notes;
};

// The runtime whose quantisations a plan lists: llama.cpp for GGUF, ONNX Runtime for ONNX.
core::RuntimeKind plan_runtime(core::ModelFormat format);
// The plain kinds, then (GGUF only) the copies made with an importance matrix, finest first:
// Q4_K_M+imatrix, Q4_K_S+imatrix, IQ4_NL, IQ4_XS, Q3_K_M+imatrix, IQ3_M.
std::vector<core::QuantizationStrategy> plan_quantizations(core::ModelFormat format);

// The blocks whose weights and cache fit in `vram_mib` after the overhead: 0..block_count.
std::uint32_t gpu_layers_that_fit(double vram_mib, double total_without_overhead_mib, std::uint32_t block_count);

// One quantisation's row; pure.
PlanRow plan_row(const PredictionInputs& inputs, core::RuntimeKind runtime, core::QuantizationStrategy quantization);

// Errors: the format, the model file (missing, or not a model of the format: the reader's error),
// an unknown GPU name, a context length or prompt length of 0, or the bandwidth measurement's
// failure (the kernel probe's is a note); with servers, a model that is not GGUF and the
// servers' survey (a server that refuses, stalls or answers wrongly, named). The
// reader's notes on figures it left unknown come first among the plan's.
core::Result<PlanReport> plan(const PlanRequest& request, const core::Edition& edition, core::LineSink& sink);

core::JsonValue to_json_value(const PlanReport& plan);

}  // namespace quenrith::optimizer
