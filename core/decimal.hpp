// A strict decimal parser for numbers written by tools and people (timing lines, environment
// variables). Pure and safe from any thread; returns absent instead of failing.
#pragma once

#include <optional>
#include <string_view>

namespace quenrith::core {

// `text` as a decimal floating-point number, the whole text and nothing else: an optional sign,
// digits with an optional fraction (either side of the point may be empty, not both) and an
// optional exponent, or the words "inf", "infinity" and "nan" in any letter case. Values beyond
// the double range become infinities or zero.
std::optional<double> parse_f64(std::string_view text);

}  // namespace quenrith::core
