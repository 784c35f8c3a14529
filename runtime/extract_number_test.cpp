/*
 * Runs the number-before-a-marker rule over a table of texts and compares each result, number or
 * absence, with the expected one.
 */
#include "runtime/extract_number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace quenrith::runtime {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ExtractF64Before, TakesTheLastPieceBeforeTheFirstMarker) {
  const std::string timing =
      "eval time = 1259.50 ms /    50 runs   (   25.19 ms per token,    39.70 tokens per second)";
  struct Case {
    std::string s;
    std::string marker;
    std::optional<double> expected;
  };
  // The same timing line gives 39.70 or 25.19 depending on the marker asked for. In the x12.5y and
  // rate:12.5 rows the last piece contains digits but is not wholly a number, hence absent.
  const Case cases[] = {
      {timing, "tokens per second", 39.70},
      {timing, "ms per token", 25.19},
      {"abc", "tokens per second", std::nullopt},
      {"tokens per second", "tokens per second", std::nullopt},
      {"   tokens per second", "tokens per second", std::nullopt},
      {"rate x12.5y tokens per second", "tokens per second", std::nullopt},
      // Only the first occurrence counts, even when a later one has a number.
      {"tokens/s then 40 tokens/s", "tokens/s", std::nullopt},
      {"1 2 3 tokens/s 4 tokens/s", "tokens/s", 3.0},
      // Unicode white space separates pieces too (no-break space, ideographic space).
      {"rate\u00a012.5\u3000tokens/s", "tokens/s", 12.5},
      {"rate:12.5 tokens/s", "tokens/s", std::nullopt},
      {"inf tokens per second", "tokens per second", kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s + " / " + c.marker);
    // Optionals are compared whole: an absent result equals only std::nullopt, and a number must
    // match exactly, without tolerance.
    EXPECT_EQ(extract_f64_before(c.s, c.marker), c.expected);
  }
}

}  // namespace
}  // namespace quenrith::runtime
