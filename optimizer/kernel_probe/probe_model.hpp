// probe_model: the generated llama model the kernel probe times llama.cpp's kernels on.
//
// A llama-architecture F16 model of random weights, width 1024 (16 heads of 64, 4 for keys and
// values), feed-forward 4096, the samples' small byte vocabulary, with as many blocks as make its
// weights at least the target size: larger than the caches, so decoding streams it from memory
// as it streams any real model. Every row is a multiple of 256 weights, so llama-quantize makes
// every family of it. Its content does not matter to the kernels' speed; a fixed seed makes
// every write the same bytes. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.hpp"

namespace quenrith::optimizer {

struct ProbeShape {
  std::uint32_t blocks = 1;
  std::uint32_t width = 1024;
  std::uint32_t heads = 16;
  std::uint32_t kv_heads = 4;
  std::uint32_t feed_forward = 4096;
  std::uint32_t vocabulary = 259;  // three control tokens and the 256 bytes

  // Weights of the matrices and norms, embedding and output included.
  std::uint64_t weight_count() const;
};

// The fewest blocks (at least one) whose F16 weights reach `target_bytes`.
ProbeShape probe_shape(std::uint64_t target_bytes);

// Writes the model to `path` through a temporary file renamed into place once whole. Errors:
// "{path}: {system text}" when it cannot be written.
core::Result<void> write_probe_model(const std::filesystem::path& path, const ProbeShape& shape);

}  // namespace quenrith::optimizer
