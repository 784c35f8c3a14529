// probe_model: the generated llama models the kernel probe times llama.cpp's kernels on.
//
// A llama-architecture model of random weights, width 1024 (16 heads of 64, 4 for keys and
// values), feed-forward 4096, the samples' small byte vocabulary, written directly at one
// quantisation: each tensor at the type llama-quantize's mix gives it
// (prediction/quantized_size.hpp), its blocks random bytes with a fixed, normal scale, as the
// kernels' time does not depend on the values (the i-quants' quants are indices, every one of
// them within its table or grid). That spares the probe a quantisation run per family, which on
// two cores takes longer than the timing itself, and for the i-quants an importance matrix. The
// model has as many blocks as make its file at least the target size: larger than the caches,
// so decoding streams it from memory as it streams any real model. Every row is a multiple of
// 256 weights, so every type of the mixes fits. A fixed seed makes every write the same bytes.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/ggml_type.hpp"
#include "core/records.hpp"

namespace quenrith::optimizer {

struct ProbeShape {
  std::uint32_t blocks = 1;
  std::uint32_t width = 1024;
  std::uint32_t heads = 16;
  std::uint32_t kv_heads = 4;
  std::uint32_t feed_forward = 4096;
  std::uint32_t vocabulary = 259;  // three control tokens and the 256 bytes

  // The tensors at `quantization`'s mix (F16 matrices and F32 norms for F16), every matrix at
  // `matrices` where given, in file order; empty for a quantisation llama-quantize does not write.
  std::vector<core::TensorInfo> tensors(core::QuantizationStrategy quantization,
                                        std::optional<core::GgmlType> matrices = std::nullopt) const;
  // Weights of the matrices and norms, embedding and output included.
  std::uint64_t weight_count() const;
};

// The sum of the tensors' bytes.
std::uint64_t tensor_bytes(const std::vector<core::TensorInfo>& tensors);

// The fewest blocks (at least one, at most 4096) whose weights as `tensors` gives them reach
// `target_bytes`.
ProbeShape probe_shape(std::uint64_t target_bytes, core::QuantizationStrategy quantization,
                       std::optional<core::GgmlType> matrices = std::nullopt);

// Writes the model as `tensors` gives it to `path` through a temporary file renamed into place
// once whole. Errors: "{path}: {system text}" when it cannot be written; "no probe model at
// {kind}" for a quantisation llama-quantize does not write or a type the writer has no layout for.
core::Result<void> write_probe_model(const std::filesystem::path& path, const ProbeShape& shape,
                                     core::QuantizationStrategy quantization,
                                     std::optional<core::GgmlType> matrices = std::nullopt);

}  // namespace quenrith::optimizer
