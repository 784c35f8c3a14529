// llama_knobs: the settings of llama.cpp beyond threads and GPU layers that change how fast a
// request is answered on a processor, with the flags that set them.
//
// Flash attention ("-fa on|off", absent: llama.cpp decides), the micro-batch a prompt is
// processed in ("-ub"), and the KV cache's type for keys and values alike ("-ctk"/"-ctv"; Q8_0
// halves its bytes and changes what the model computes, so it is judged for quality like a
// quantised copy), and, for a model split across machines, the placement of its layers ("-ngl"
// and "--tensor-split", absent: llama.cpp's default). Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenrith::optimizer {

enum class KvCacheType { F16, Q8_0 };

// "f16", "q8_0": what llama.cpp's flags take and llama-bench prints.
std::string_view to_text(KvCacheType type);

inline constexpr std::uint32_t kDefaultLlamaMicroBatch = 512;

// Layers placed across llama.cpp's RPC servers: the positions (blocks and the output layer) given
// to the devices, and each device's share, as whole numbers ("3,1").
struct LayerPlacement {
  std::uint32_t gpu_layers = 0;
  std::string tensor_split;

  bool operator==(const LayerPlacement&) const = default;
};

// Whole numbers (at most 12 digits) separated by commas, at most 16 of them, one above 0 at least.
bool valid_tensor_split(std::string_view text);

struct LlamaKnobs {
  std::optional<bool> flash_attention;
  std::uint32_t micro_batch = kDefaultLlamaMicroBatch;
  KvCacheType kv_cache = KvCacheType::F16;
  std::optional<LayerPlacement> placement = std::nullopt;

  bool operator==(const LlamaKnobs&) const = default;
};

// "on", "off", "auto".
std::string_view flash_attention_flag(const std::optional<bool>& flash_attention);

}  // namespace quenrith::optimizer
