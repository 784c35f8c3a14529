/*
 * Turns knob values into the words llama.cpp's flags take; any cache type but Q8_0 reads as f16.
 */
#include "optimizer/workload/llama_knobs.hpp"

namespace quenrith::optimizer {

std::string_view to_text(KvCacheType type) { return type == KvCacheType::Q8_0 ? "q8_0" : "f16"; }

std::string_view flash_attention_flag(const std::optional<bool>& flash_attention) {
  if (!flash_attention) return "auto";
  return *flash_attention ? "on" : "off";
}

}  // namespace quenrith::optimizer
