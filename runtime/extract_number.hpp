// Reading numbers out of tool output: a strict decimal parser and the number-before-a-marker
// rule the adapters apply to timing lines.
//
// Both functions are pure and safe from any thread; they return absent instead of failing.
#pragma once

#include <optional>
#include <string_view>

namespace quenrith::runtime {

// `text` as a decimal floating-point number, the whole text and nothing else: an optional sign,
// digits with an optional fraction (either side of the point may be empty, not both) and an
// optional exponent, or the words "inf", "infinity" and "nan" in any letter case. Values beyond
// the double range become infinities or zero.
std::optional<double> parse_f64(std::string_view text);

// The number written just before the first occurrence of `marker` in `s`: the last
// white-space-separated piece before it, parsed with `parse_f64`. Absent when the marker does
// not occur, nothing stands before it, or that piece is not a number.
// "(25.19 ms per token, 39.70 tokens per second)" gives 39.70 for "tokens per second".
std::optional<double> extract_f64_before(std::string_view s, std::string_view marker);

}  // namespace quenrith::runtime
