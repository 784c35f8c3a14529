/*
 * Sizes and cuts the text by bytes alone: the slice count comes from a byte allowance, and each
 * cut moves forward from an even share to white space.
 */
#include "optimizer/measurement/quality/text_slices.hpp"

#include <algorithm>

namespace quenrith::optimizer {
namespace {

bool white(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace

std::size_t cut_point(std::string_view text, std::size_t at) {
  while (at < text.size() && !white(text[at])) ++at;
  return std::min(at, text.size());
}

std::size_t slice_count(std::uint64_t text_bytes, std::uint32_t context) {
  // Widened to 64 bits before multiplying; the floor of 1 keeps a zero context from dividing by
  // zero. At 512, 13000 / 6144 gives 2.
  const std::uint64_t per_slice = std::max<std::uint64_t>(1, std::uint64_t{kChunksPerSlice} * context * kBytesPerTokenAllowance);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(text_bytes / per_slice, 1, kMostSlices));
}

// An empty text gives one empty slice for a count up to 1, none above it.
std::vector<std::string> cut_text(std::string_view text, std::size_t count) {
  std::vector<std::string> slices;
  if (count <= 1) {
    slices.emplace_back(text);
    return slices;
  }
  const std::size_t share = text.size() / count;
  std::size_t start = 0;
  for (std::size_t i = 1; i < count && start < text.size(); ++i) {
    // Shares count from the text's start, so a late cut doesn't shift later targets; start + 1
    // keeps every slice non-empty.
    const std::size_t cut = cut_point(text, std::max(start + 1, i * share));
    if (cut >= text.size()) break;
    slices.emplace_back(text.substr(start, cut - start));
    // Drops only the white space cut at; any following it opens the next slice.
    start = cut + 1;
  }
  if (start < text.size()) slices.emplace_back(text.substr(start));
  return slices;
}

}  // namespace quenrith::optimizer
