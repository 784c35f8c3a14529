// Edition: what distinguishes the two deliverables built from the same subsystems.
//
// The binding layer picks one descriptor and passes it down; code that behaves differently in
// the earlier edition asks the descriptor (for names, prefixes and feature switches) or calls
// a separate function where the algorithm itself differs. Descriptors are immutable constants.
#pragma once

#include <string>
#include <string_view>

namespace quenrith::core {

// Which optimisation an edition runs: the cached, staged search with a benchmarked fallback, or
// the earlier benchmark of the whole grid.
enum class OptimizationPipeline { Staged, WholeGrid };

struct Edition {
  std::string_view product;       // the product word: module, package and script paths
  std::string_view display_name;  // the product word as written in prose
  // Current edition: model inspection reads attention and feed-forward figures and derives
  // memory, compute and KV-cache figures. The earlier edition reads five fields only.
  bool detailed_model_ir;
  OptimizationPipeline pipeline;
  bool result_cache;  // results are cached on disk, and optimize takes `use_cache`
  bool gpu_vendor;  // GpuInfo carries (and writes) its vendor
  bool amd_probe;
  bool ollama_and_vllm;  // the Ollama and vLLM runtimes exist (LlamaCpp, OnnxRuntime, TensorRT always do)
  bool requantize_quantized;  // llama-quantize gets "--allow-requantize", and its failure says why
  bool quantization_warning;  // a failed re-quantisation after optimize is reported as a line
  bool measuring_jobs;  // the module has `measure` and `plan`, the jobs that measure this machine

  // The prefix of the tool's own stderr lines, with its trailing space: "[quenrith] ".
  std::string log_prefix() const {
    std::string prefix = "[";
    prefix.append(product);
    prefix.append("] ");
    return prefix;
  }
};

inline constexpr Edition kCurrentEdition{
    .product = "quenrith",
    .display_name = "Quenrith",
    .detailed_model_ir = true,
    .pipeline = OptimizationPipeline::Staged,
    .result_cache = true,
    .gpu_vendor = true,
    .amd_probe = true,
    .ollama_and_vllm = true,
    .requantize_quantized = true,
    .quantization_warning = true,
    .measuring_jobs = true,
};

inline constexpr Edition kEarlierEdition{
    .product = "brimlow",
    .display_name = "Brimlow",
    .detailed_model_ir = false,
    .pipeline = OptimizationPipeline::WholeGrid,
    .result_cache = false,
    .gpu_vendor = false,
    .amd_probe = false,
    .ollama_and_vllm = false,
    .requantize_quantized = false,
    .quantization_warning = false,
    .measuring_jobs = false,
};

}  // namespace quenrith::core
