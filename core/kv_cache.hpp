// The KV cache as llama.cpp allocates it for a model's shape, a context length, a cache type and
// a micro-batch.
//
// Every attention layer keeps keys and values for a number of cells: key width × KV heads and
// value width × KV heads elements per cell. The key and value widths are the file's own
// `attention.key_length` and `attention.value_length` when it states them, otherwise the
// embedding length over the heads (rounded down). Full-attention layers hold the context, padded
// up to a multiple of 256 cells. The sliding-window layers of the architectures below hold only
// the window plus one micro-batch, padded to 256 and never more than the context: llama.cpp then
// keeps them in a second cache of their own.
//
// In each period of layers the last is full and the others windowed:
//   architecture  period  window when the file gives none
//   gemma2        2       4096
//   gemma3        6       none: every layer full
//   cohere2       4       none: every layer full
//   gpt-oss       2       none: every layer full
//   llama4        4       8192 (chunked attention; a window of 0 makes every layer full)
//
// A stored `attention.sliding_window_pattern` replaces the period (0: every layer windowed). Every other
// architecture keeps every layer full. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "core/records.hpp"

namespace quenrith::core {

// Bytes per cached element: F16, llama.cpp's default cache type, and Q8_0 (34 bytes per 32).
inline constexpr double kF16CacheElementBytes = 2.0;
inline constexpr double kQ8_0CacheElementBytes = 34.0 / 32.0;
// llama.cpp's default micro-batch (its --ubatch-size).
inline constexpr std::uint32_t kDefaultMicroBatch = 512;

struct KvCacheSize {
  double full_bytes = 0.0;     // the full-attention layers' cache
  double window_bytes = 0.0;   // the sliding-window layers' cache; 0 without such layers
  std::uint64_t full_cells = 0;
  std::uint64_t window_cells = 0;  // 0 without sliding-window layers
  std::uint32_t full_layers = 0;
  std::uint32_t window_layers = 0;

  double bytes() const { return full_bytes + window_bytes; }
};

// Absent without a block count (GGUF models only), a head count above 0, and, where the file
// gives no key or value width, the embedding length.
std::optional<KvCacheSize> kv_cache_size(const ModelIR& ir, std::uint32_t context_length, double element_bytes,
                                         std::uint32_t micro_batch);

}  // namespace quenrith::core
