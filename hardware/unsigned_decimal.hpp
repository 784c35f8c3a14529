// Reading the unsigned decimal figures that /proc files and vendor tools print.
//
// The whole text must be ASCII digits, optionally after one leading "+", and fit the type;
// anything else (white space, a sign "-", an empty text, overflow) gives no value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quenrith::hardware {

std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace quenrith::hardware
