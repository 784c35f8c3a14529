// Figure bounds: the largest figure any model's metadata may give, and the check every integer a
// reader takes from a file passes before it becomes a figure.
//
// The bounds lie far beyond every published model (the largest have a few 10^12 parameters,
// fewer than 200 blocks, widths and feed-forward lengths in the tens of thousands, a few hundred
// heads and contexts up to about 10^8 tokens), so they refuse only what a damaged or hostile file
// holds. A value below zero or
// beyond its bound is left unknown, and a note says which key held what and why; downstream,
// an unknown figure makes the figures that rest on it unknown too, never a number.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenrith::model_ir {

inline constexpr std::uint64_t kMaxParameterCount = 1'000'000'000'000'000;  // 10^15
inline constexpr std::uint64_t kMaxBlockCount = 1024;
inline constexpr std::uint64_t kMaxEmbeddingLength = 1 << 17;
inline constexpr std::uint64_t kMaxHeadCount = 1 << 14;
inline constexpr std::uint64_t kMaxFeedForwardLength = 1 << 20;
inline constexpr std::uint64_t kMaxContextLength = 1 << 27;
// A head's key or value is never wider than a model's embedding may be; a sliding window never
// spans more than a context; a period of windowed and full layers never exceeds the blocks.
inline constexpr std::uint64_t kMaxHeadWidth = kMaxEmbeddingLength;
inline constexpr std::uint64_t kMaxSlidingWindow = kMaxContextLength;
inline constexpr std::uint64_t kMaxSlidingWindowPattern = kMaxBlockCount;

// The estimate of 12 × blocks × width² parameters stays within the parameter bound.
static_assert(12 * kMaxBlockCount * kMaxEmbeddingLength * kMaxEmbeddingLength <= kMaxParameterCount);
// The 32-bit figures of a ModelIR hold every value within its bound.
static_assert(kMaxBlockCount <= UINT32_MAX && kMaxEmbeddingLength <= UINT32_MAX && kMaxHeadCount <= UINT32_MAX &&
              kMaxContextLength <= UINT32_MAX);

// An integer as a file stores it, under its key: `value` is its bit pattern sign-extended to 64
// bits, `negative` whether it is a signed value below zero.
struct StoredInteger {
  std::string key;
  std::uint64_t value = 0;
  bool negative = false;
};

// The stored value when it lies within 0..`max`; otherwise absent, with a note in `notes`:
//   "{key} is {value}, below zero: ignored"
//   "{key} is {value}, more than any model has (at most {max}): ignored"
std::optional<std::uint64_t> bounded_figure(const std::optional<StoredInteger>& stored, std::uint64_t max,
                                            std::vector<std::string>& notes);

// The note on a KV head count above the head count, after which neither is used:
// "{kv key} is {kv}, more than the {heads} of {heads key}: both head counts ignored".
std::string inconsistent_heads_note(std::string_view kv_key, std::uint64_t kv_heads, std::string_view heads_key,
                                    std::uint64_t heads);

}  // namespace quenrith::model_ir
