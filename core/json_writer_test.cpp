/*
 * Compares the writer's output with exact text. Numbers are checked twice: a table fixes the
 * notation at its turning points, and random doubles show that nothing is lost on reading back.
 * Strings and containers are checked through `write_json` in both layouts.
 */
#include "core/json_writer.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace quenrith::core {
namespace {

TEST(FormatJsonDouble, ShortestRoundTripInBothNotations) {
  // The rows straddle both switches of notation: 0.00001 is still plain and 0.000001 is not, 1e15
  // is plain and 1e16 is not. 5e-324 and 1.7976931348623157e308 are the smallest and largest
  // positive finite doubles.
  const std::pair<double, const char*> cases[] = {
      {12.0, "12.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {-41.46, "-41.46"},
      {0.1, "0.1"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.0000123, "0.0000123"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.2345e20, "1.2345e20"},
      {13351.4404296875, "13351.4404296875"},
      {14000000000.0, "14000000000.0"},
      {2048.0, "2048.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_json_double(value), text) << text;
}

TEST(FormatJsonDouble, ReadsBackToTheSameDouble) {
  // The fixed seed makes each run try the same values, so a failure can be repeated.
  std::mt19937_64 generator(1234);
  for (int i = 0; i < 20000; ++i) {
    // Random bits rather than random numbers reach the whole range of exponents, subnormals
    // included.
    const std::uint64_t bits = generator();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    // NaN and infinities are written as null and cannot be read back.
    if (!std::isfinite(value)) continue;
    const std::string text = format_json_double(value);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

TEST(WriteJson, EscapesOnlyQuoteBackslashAndControls) {
  // The space after \x7f is needed: a hex escape takes every hex digit that follows, and c, a and
  // f are hex digits.
  const JsonValue text = std::string("q\"b\\t\tn\nr\rf\fb\bz\x01\x1f\x7f caf\xC3\xA9 /");
  EXPECT_EQ(write_json(text, JsonLayout::Compact),
            "\"q\\\"b\\\\t\\tn\\nr\\rf\\fb\\bz\\u0001\\u001f\x7f caf\xC3\xA9 /\"");
}

TEST(WriteJson, CompactAndIndentedLayouts) {
  // Members are expected in the order they are added here, not sorted by key.
  JsonValue value = JsonValue::object();
  value["name"] = "x";
  value["pair"] = JsonValue::array({8, 9});
  value["nothing"] = nullptr;
  value["empty"] = JsonValue::object();
  value["list"] = JsonValue::array();
  value["nested"] = JsonValue::object();
  value["nested"]["f"] = 0.5;
  EXPECT_EQ(write_json(value, JsonLayout::Compact),
            R"({"name":"x","pair":[8,9],"nothing":null,"empty":{},"list":[],"nested":{"f":0.5}})");
  // Empty containers stay on their key's line even in this layout.
  EXPECT_EQ(write_json(value, JsonLayout::Indented),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"pair\": [\n"
            "    8,\n"
            "    9\n"
            "  ],\n"
            "  \"nothing\": null,\n"
            "  \"empty\": {},\n"
            "  \"list\": [],\n"
            "  \"nested\": {\n"
            "    \"f\": 0.5\n"
            "  }\n"
            "}");
}

}  // namespace
}  // namespace quenrith::core
