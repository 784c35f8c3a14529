// quantized_size: the bytes a GGUF model's weights take, in the file itself and in a copy
// llama-quantize would write at another quantisation, and the bytes generating one token reads.
//
// A quantisation is a mix, not one type: llama-quantize keeps 1-D tensors and norms as they are,
// gives the output layer (and a token embedding that doubles as it) a finer type, spends more
// bits on some attention-value and feed-forward-down layers, and falls back to a 32-element block
// type where a row is not whole 256-element blocks (IQ4_NL for the i-quants). `quantized_types`
// predicts that mix per tensor from its name, shape, place among the model's layers and the
// model's attention heads, without the tool's per-tensor overrides, as a
// `llama-quantize [--imatrix FILE] IN OUT TYPE` run chooses. Mixture-of-experts models' extra
// rules are not followed. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/enums.hpp"
#include "core/ggml_type.hpp"
#include "core/records.hpp"

namespace quenrith::optimizer {

// The tensors whose roles the size and the kernels' work depend on.
inline constexpr std::string_view kTokenEmbeddingTensor = "token_embd.weight";
inline constexpr std::string_view kOutputTensor = "output.weight";

// Whether the model has an output layer of its own; without, the token embedding serves as it.
bool has_own_output(std::span<const core::TensorInfo> tensors);

// Where a prediction's weight figures come from. The text forms are what plans report.
enum class WeightSource {
  TensorInfos,     // the file's own tensors, at the types the file stores them in
  PredictedMix,    // the file's tensors at the types llama-quantize would give them
  ParameterCount,  // the parameter count at the quantisation's bits per weight (core/weights.hpp)
};
std::string_view weight_source_text(WeightSource source);

struct WeightBytes {
  double stored = 0.0;     // every tensor's data, as the file or its copy holds it
  double per_token = 0.0;  // what generating one token reads of it
  WeightSource source = WeightSource::ParameterCount;
};

// The type llama-quantize writes a GGUF file at `quantization` with ("general.file_type");
// absent for the ONNX kinds.
std::optional<std::uint32_t> gguf_file_type_of(core::QuantizationStrategy quantization);

// The quantisation a GGUF file's "general.file_type" names, where it is one of ours.
std::optional<core::QuantizationStrategy> source_quantization(const core::ModelIR& ir);

// Query heads per key-value head as llama.cpp counts them for the first layer (a missing
// key-value count is the query heads'); 0 without the head counts or without key-value heads.
std::uint32_t head_groups(const core::ModelIR& ir);

// Every tensor's type in a copy at `quantization`, in the order of `tensors`; absent for a
// quantisation llama-quantize does not write. `block_count` is the model's; absent, the blocks
// the tensor names count ("blk.N."). `head_groups` (head_groups above) decides the i-quants'
// value projections. A kind made with an importance matrix has its plain kind's mix; the
// i-quants, made with one, skip the extra bits llama-quantize gives their first feed-forward-down
// layers without.
std::optional<std::vector<core::GgmlType>> quantized_types(std::span<const core::TensorInfo> tensors,
                                                           core::QuantizationStrategy quantization,
                                                           std::optional<std::uint32_t> block_count,
                                                           std::string_view architecture = "",
                                                           std::uint32_t head_groups = 0);

// Bytes read per generated token of tensors of `bytes` each: every tensor once, but of the token
// embedding only the one row a token looks up, unless the file has no output layer of its own
// ("output.weight") and the embedding serves as it, whole.
double bytes_per_token(std::span<const core::TensorInfo> tensors, std::span<const std::uint64_t> bytes);

// Every tensor's type at `quantization`, in the order of the model's tensors: as the file stores
// them for its own quantisation (and that kind's matrix twin, the same types), else the
// predicted mix; absent without readable tensor infos or
// for a quantisation llama-quantize does not write.
std::optional<std::vector<core::GgmlType>> model_tensor_types(const core::ModelIR& ir,
                                                              core::QuantizationStrategy quantization);

// The model's weights at `quantization`: the file's tensors when it is the file's own
// quantisation or its matrix twin, else the predicted mix; without readable tensor infos, the parameter count at
// the quantisation's bits per weight (stored and per token alike); absent without either.
std::optional<WeightBytes> model_weight_bytes(const core::ModelIR& ir, core::QuantizationStrategy quantization);

}  // namespace quenrith::optimizer
