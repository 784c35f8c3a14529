// llama_knobs: the settings of llama.cpp beyond threads and GPU layers that change how fast a
// request is answered on a processor, with the flags that set them.
//
// Flash attention ("-fa on|off", absent: llama.cpp decides), the micro-batch a prompt is
// processed in ("-ub"), and the KV cache's type for keys and values alike ("-ctk"/"-ctv"; Q8_0
// halves its bytes and changes what the model computes, so it is judged for quality like a
// quantised copy). Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quenrith::optimizer {

enum class KvCacheType { F16, Q8_0 };

// "f16", "q8_0": what llama.cpp's flags take and llama-bench prints.
std::string_view to_text(KvCacheType type);

inline constexpr std::uint32_t kDefaultLlamaMicroBatch = 512;

struct LlamaKnobs {
  std::optional<bool> flash_attention;
  std::uint32_t micro_batch = kDefaultLlamaMicroBatch;
  KvCacheType kv_cache = KvCacheType::F16;

  bool operator==(const LlamaKnobs&) const = default;
};

// "on", "off", "auto".
std::string_view flash_attention_flag(const std::optional<bool>& flash_attention);

}  // namespace quenrith::optimizer
