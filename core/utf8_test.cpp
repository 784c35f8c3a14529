#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include "core/records.hpp"

namespace quenrith::core {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpartOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                // truncated two-byte sequence
      {"\xE2\x80", "\xEF\xBF\xBD"},                            // truncated three-byte sequence: one mark
      {"\xE2\x80x", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three marks
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(lossy_utf8(input), expected);
    EXPECT_EQ(is_valid_utf8(input), input == expected);
  }
}

TEST(DisplayPath, IsLossyUtf8OfThePathBytes) {
  EXPECT_EQ(display_path("/models/a\xFF.gguf"), "/models/a\xEF\xBF\xBD.gguf");
  EXPECT_EQ(display_path("relative/m.onnx"), "relative/m.onnx");
}

}  // namespace
}  // namespace quenrith::core
