/*
 * Turns a hardware profile and a model description into an ordered list of runtime configurations.
 * The model's format, workload class and the GPU decide the runtime and quantisation pairs; the
 * core count gives the thread counts; VRAM and parameter count give the offload levels. The
 * assembly step drops pairs whose weights are too big for the GPU and multiplies out what is left.
 * Order carries meaning throughout: pairs come in order of preference, and the later steps keep
 * that order. No state is shared between calls.
 */
#include "optimizer/staged/candidate_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;
using core::RuntimeKind;

bool is_integer_quant(QuantizationStrategy q) {
  return q == QuantizationStrategy::Int8 || q == QuantizationStrategy::Int4;
}

// std::unique removes only neighbouring duplicates, so the sort has to come first; it also gives
// the ascending order the callers promise.
void sort_unique(std::vector<std::uint32_t>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

}  // namespace

WorkloadKind classify_workload(const core::ModelInfo& model) {
  // The zero test protects the division below, and the two presence tests must run before the
  // width is dereferenced.
  if (!model.ir.feed_forward_length || !model.ir.hidden_size || *model.ir.hidden_size == 0) {
    return WorkloadKind::Balanced;
  }
  // Truncation decides the borderline cases: 14336 / 4096 is 3.5 but counts as 3, hence Balanced,
  // and a quotient of 7.99 still counts as 7.
  const std::uint64_t ratio = *model.ir.feed_forward_length / *model.ir.hidden_size;
  if (ratio > 7) return WorkloadKind::ComputeBound;
  if (ratio >= 3) return WorkloadKind::Balanced;
  return WorkloadKind::MemoryBound;
}

std::optional<double> weights_mb(const core::ModelInfo& model, QuantizationStrategy q) {
  if (!model.ir.param_count) return std::nullopt;
  return core::weight_mb(*model.ir.param_count, q);
}

std::vector<CandidatePair> candidate_pairs(const core::HardwareProfile& hw, const core::ModelInfo& model) {
  const WorkloadKind workload = classify_workload(model);
  std::vector<CandidatePair> pairs;
  if (model.format == core::ModelFormat::GGUF) {
    // A compute-bound model is worth trying at full precision first.
    const std::array<QuantizationStrategy, 4> order =
        workload == WorkloadKind::ComputeBound
            ? std::array{QuantizationStrategy::F16, QuantizationStrategy::Q8_0, QuantizationStrategy::Q4_K_M,
                         QuantizationStrategy::Q4_0}
            : std::array{QuantizationStrategy::Q4_K_M, QuantizationStrategy::Q4_0, QuantizationStrategy::Q8_0,
                         QuantizationStrategy::F16};
    for (const QuantizationStrategy q : order) {
      pairs.push_back({RuntimeKind::LlamaCpp, q});
      pairs.push_back({RuntimeKind::Ollama, q});
    }
    return pairs;
  }

  pairs.push_back({RuntimeKind::OnnxRuntime, QuantizationStrategy::F16});
  pairs.push_back({RuntimeKind::OnnxRuntime, QuantizationStrategy::Int8});
  // TensorRT needs an NVIDIA GPU, while the vLLM pairs below are added for a GPU of whichever
  // vendor.
  if (hw.gpu && hw.gpu->vendor == core::GpuVendor::Nvidia) {
    pairs.push_back({RuntimeKind::TensorRT, QuantizationStrategy::F16});
    pairs.push_back({RuntimeKind::TensorRT, QuantizationStrategy::Int8});
  }
  if (hw.gpu) {
    pairs.push_back({RuntimeKind::Vllm, QuantizationStrategy::F16});
    pairs.push_back({RuntimeKind::Vllm, QuantizationStrategy::Q8_0});
  }
  // A memory-bound model gains most from integer weights, so those go first.
  if (workload == WorkloadKind::MemoryBound) {
    // Stability matters: the Int8 pairs move to the front but keep their runtime order, and so do
    // the pairs behind them. A plain partition could reshuffle both groups.
    std::stable_partition(pairs.begin(), pairs.end(),
                          [](const CandidatePair& pair) { return is_integer_quant(pair.quantization); });
  }
  return pairs;
}

std::vector<std::uint32_t> thread_values(std::uint32_t core_count) {
  // Widened so that twice the core count cannot wrap.
  const std::uint64_t c = core_count;
  std::vector<std::uint32_t> values;
  for (const std::uint64_t v : {c / 2, c, 2 * c}) {
    // The cap is applied before narrowing to 32 bits, so a huge core count becomes 64 rather than
    // a wrapped value. With 1 core the values are 0, 1 and 2, which become 1, 1, 2 and then {1,
    // 2}.
    values.push_back(v == 0 ? 1U : static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 64)));
  }
  sort_unique(values);
  return values;
}

std::uint32_t max_gpu_layers(std::optional<std::uint64_t> vram_mib, std::optional<std::uint64_t> param_count) {
  if (!vram_mib) return 0;
  // Without a parameter count the share that fits cannot be computed, so VRAM alone picks a step.
  // Each bound belongs to the higher step: 4095 gives 16, 4096 gives 32 and 12288 gives 48.
  if (!param_count) {
    if (*vram_mib < 4096) return 16;
    if (*vram_mib < 0x3000) return 32;
    return 48;
  }
  // The FP16 size in MiB, matching the unit the GPU reports its memory in.
  const double fp16_mib = static_cast<double>(*param_count) * 2.0 * (1.0 / 1'048'576.0);
  // A parameter count of 0 would otherwise divide by zero below.
  if (!(fp16_mib > 0.0)) return 0;
  // The inner min caps the share at 1, so the result never exceeds 32. For 3 billion parameters
  // the FP16 size is about 5722 MiB; with 4096 MiB of VRAM that is 0.716 × 32 = 22.9, floored to
  // 22.
  const double n = std::floor(std::min(static_cast<double>(*vram_mib) / fp16_mib, 1.0) * 32.0);
  return static_cast<std::uint32_t>(std::clamp(n, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

std::vector<std::uint32_t> gpu_layer_values(std::uint32_t n) {
  std::vector<std::uint32_t> values;
  // Integer division makes small ceilings collapse: n = 3 gives 0, 0, 1, 2, 3, which the
  // deduplication reduces to four values.
  for (std::uint32_t i = 0; i <= 4; ++i) values.push_back(std::min(n, i * n / 4));
  sort_unique(values);
  return values;
}

std::uint32_t grid_batch_size(const core::HardwareProfile& hw, const core::ModelInfo& model) {
  // A KV cache that crowds the GPU leaves less room for large batches. NaN compares false.
  if (hw.gpu && model.ir.kv_cache_size_mb && *model.ir.kv_cache_size_mb > 0.3 * static_cast<double>(hw.gpu->vram_mb)) {
    return 256;
  }
  return 512;
}

std::vector<core::RuntimeConfig> assemble_grid(std::vector<CandidatePair> pairs, const core::HardwareProfile& hw,
                                               const core::ModelInfo& model, const std::vector<std::uint32_t>& layers,
                                               std::uint32_t batch_size) {
  if (hw.gpu && model.ir.param_count) {
    // The rule's own units: the weights' decimal megabytes against 90 % of the MiB the GPU
    // reports (the 4.9 % between them is part of the margin the tests pin).
    const double budget = static_cast<double>(hw.gpu->vram_mb) * 0.9;
    // The dereference relies on the parameter count checked above. The pairs arrive by value, so
    // erasing leaves the caller's list alone, and erase_if keeps the order of the survivors.
    std::erase_if(pairs, [&](const CandidatePair& pair) { return *weights_mb(model, pair.quantization) > budget; });
  }
  const std::vector<std::uint32_t> threads = thread_values(hw.cpu.core_count);

  std::vector<core::RuntimeConfig> grid;
  grid.reserve(pairs.size() * threads.size() * layers.size());
  for (const CandidatePair& pair : pairs) {
    for (const std::uint32_t t : threads) {
      for (const std::uint32_t g : layers) {
        grid.push_back({pair.runtime, pair.quantization, t, batch_size, g});
      }
    }
  }
  return grid;
}

std::vector<core::RuntimeConfig> generate_candidates(const core::HardwareProfile& hw,
                                                     const core::ModelInfo& model) {
  // Without a GPU this stays empty, the ceiling becomes 0 and the only layer count is 0, so the
  // grid is CPU-only.
  const std::optional<std::uint64_t> vram = hw.gpu ? std::optional(hw.gpu->vram_mb) : std::nullopt;
  return assemble_grid(candidate_pairs(hw, model), hw, model,
                       gpu_layer_values(max_gpu_layers(vram, model.ir.param_count)), grid_batch_size(hw, model));
}

}  // namespace quenrith::optimizer
