// Reading numbers out of tool output: the number-before-a-marker rule the adapters apply to
// timing lines, on top of the strict decimal parser of core/decimal.hpp.
//
// Pure and safe from any thread; they return absent instead of failing.
#pragma once

#include <optional>
#include <string_view>

namespace quenrith::runtime {

// The number written just before the first occurrence of `marker` in `s`: the last
// white-space-separated piece before it, parsed with `core::parse_f64`. Absent when the marker does
// not occur, nothing stands before it, or that piece is not a number.
// "(25.19 ms per token, 39.70 tokens per second)" gives 39.70 for "tokens per second".
std::optional<double> extract_f64_before(std::string_view s, std::string_view marker);

}  // namespace quenrith::runtime
