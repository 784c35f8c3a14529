// Cutting the evaluation text into slices that llama-perplexity scores apart: each slice is read
// as a text of its own, two chunks of the context long (the fewest the tool accepts), so that a
// copy far from the budget is judged on one slice and the source's logits are written only for
// the slices some copy reads.
//
// A slice needs twice the context in tokens. Tokens are not counted here (that takes the model's
// tokenizer): a slice is given kBytesPerTokenAllowance bytes per token it needs, more than most
// tokenizers spend on prose, and the text is shared out evenly among as many such slices as it
// holds, at most kMostSlices. Cuts fall on ASCII white space, so no character is split. Pure
// functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenrith::optimizer {

inline constexpr std::uint32_t kChunksPerSlice = 2;
inline constexpr std::size_t kMostSlices = 4;
inline constexpr std::uint64_t kBytesPerTokenAllowance = 6;

// How many slices a text of `text_bytes` holds at `context`: at least one (the whole text).
std::size_t slice_count(std::uint64_t text_bytes, std::uint32_t context);

// The first place at or after `at` where `text` may be cut: ASCII white space (or its end).
std::size_t cut_point(std::string_view text, std::size_t at);

// `text` cut into `count` slices of about equal size, each cut moved forward to the next white
// space; fewer when the text runs out of white space.
std::vector<std::string> cut_text(std::string_view text, std::size_t count);

}  // namespace quenrith::optimizer
