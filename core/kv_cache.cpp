#include "core/kv_cache.hpp"

#include <algorithm>
#include <string_view>

namespace quenrith::core {
namespace {

// llama.cpp pads the context and the sliding-window cache to this many cells.
constexpr std::uint64_t kCellPadding = 256;

// How an architecture's loader in llama.cpp marks its sliding-window layers.
struct WindowRule {
  std::string_view architecture;
  std::uint32_t period;  // the last layer of each period is full
  std::optional<std::uint32_t> default_window;
  bool zero_window_disables;  // a stored window of 0 makes every layer full
};

constexpr WindowRule kWindowRules[] = {
    {"gemma2", 2, 4096, false},
    {"gemma3", 6, std::nullopt, true},
    {"cohere2", 4, std::nullopt, false},
    {"gpt-oss", 2, std::nullopt, false},
    {"llama4", 4, 8192, true},
};

std::uint64_t pad(std::uint64_t cells) { return (cells + kCellPadding - 1) / kCellPadding * kCellPadding; }

const WindowRule* rule_for(const ModelIR& ir) {
  if (!ir.architecture) return nullptr;
  for (const WindowRule& rule : kWindowRules) {
    if (rule.architecture == *ir.architecture) return &rule;
  }
  return nullptr;
}

// The window the model's windowed layers attend within; absent when every layer is full.
std::optional<std::uint32_t> window_of(const ModelIR& ir, const WindowRule& rule) {
  const std::optional<std::uint32_t> window = ir.sliding_window ? ir.sliding_window : rule.default_window;
  if (!window || (*window == 0 && rule.zero_window_disables)) return std::nullopt;
  return window;
}

}  // namespace

std::optional<KvCacheSize> kv_cache_size(const ModelIR& ir, std::uint32_t context_length, double element_bytes,
                                         std::uint32_t micro_batch) {
  const auto blocks = block_count(ir);
  if (!blocks || !ir.attention_head_count || *ir.attention_head_count == 0) return std::nullopt;
  const std::uint32_t heads = *ir.attention_head_count;
  // As llama.cpp: without the stored widths, the embedding length over the heads, rounded down.
  const auto width = [&](const std::optional<std::uint32_t>& stored) -> std::optional<std::uint32_t> {
    if (stored) return stored;
    if (!ir.hidden_size) return std::nullopt;
    return *ir.hidden_size / heads;
  };
  const auto key_width = width(ir.attention_key_length);
  const auto value_width = width(ir.attention_value_length);
  if (!key_width || !value_width) return std::nullopt;
  const double cell_bytes = static_cast<double>(ir.attention_head_count_kv.value_or(heads)) *
                            (static_cast<double>(*key_width) + static_cast<double>(*value_width)) * element_bytes;

  KvCacheSize size;
  size.full_cells = pad(context_length);
  const WindowRule* rule = rule_for(ir);
  if (const auto window = rule ? window_of(ir, *rule) : std::nullopt) {
    const std::uint32_t period = ir.sliding_window_pattern.value_or(rule->period);
    for (std::uint32_t layer = 0; layer < *blocks; ++layer) {
      if (period == 0 || layer % period < period - 1) ++size.window_layers;
    }
    // The window's cache holds the window and one micro-batch beside it; it is padded after the
    // cap, and the context is already a multiple of the padding.
    size.window_cells = pad(std::min<std::uint64_t>(size.full_cells, std::uint64_t{*window} + micro_batch));
  }
  size.full_layers = *blocks - size.window_layers;
  size.full_bytes = static_cast<double>(size.full_layers) * static_cast<double>(size.full_cells) * cell_bytes;
  size.window_bytes = static_cast<double>(size.window_layers) * static_cast<double>(size.window_cells) * cell_bytes;
  return size;
}

}  // namespace quenrith::core
