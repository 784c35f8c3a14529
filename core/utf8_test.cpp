/*
 * Pins down how malformed UTF-8 is divided into replacement marks, first through whole decoded
 * strings, then through the value, length and validity of single decoding steps. The path test
 * confirms that display text follows the same rules.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include "core/records.hpp"

namespace quenrith::core {
namespace {

// The number of marks follows from where decoding stops. E2 80 is a good start cut short and gives
// one mark, while ED A0 80 fails at its second byte, so each of its three bytes is replaced alone.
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
    // Holds for every row because replacement always changes invalid input and leaves valid input
    // as it was.
    EXPECT_EQ(is_valid_utf8(input), input == expected);
  }
}

TEST(DecodeUtf8At, ReadsOneCodePointOrTheInvalidSubpartALossyDecoderReplaces) {
  struct Case {
    std::string bytes;
    std::size_t at;
    CodePoint expected;
  };
  // Lengths on the invalid rows tell the caller where to resume: F0 9F 98 lacks only its last byte
  // and is consumed as 3, whereas FF or a lone 80 takes 1. A written U+FFFD has the same value as
  // a failure, so only `valid` tells them apart.
  const Case cases[] = {
      {"a", 0, {U'a', 1, true}},
      {std::string("\0", 1), 0, {0, 1, true}},
      {"x\xC3\xA9", 1, {0xE9, 2, true}},
      {"\xE2\x80\x94", 0, {0x2014, 3, true}},
      {"\xEF\xBF\xBD", 0, {0xFFFD, 3, true}},  // a written replacement character is valid
      {"\xF0\x9F\x98\x80", 0, {0x1F600, 4, true}},
      {"\xF4\x8F\xBF\xBF", 0, {0x10FFFF, 4, true}},
      {"\xFF", 0, {0xFFFD, 1, false}},
      {"\x80", 0, {0xFFFD, 1, false}},                 // a continuation byte alone
      {"\xC0\xAF", 0, {0xFFFD, 1, false}},             // overlong two-byte form
      {"\xE0\x80\xA0", 0, {0xFFFD, 1, false}},        // overlong three-byte space
      {"\xED\xA0\x80", 0, {0xFFFD, 1, false}},        // surrogate
      {"\xF4\x90\x80\x80", 0, {0xFFFD, 1, false}},    // above U+10FFFF
      {"\xE2\x80", 0, {0xFFFD, 2, false}},             // truncated at the end
      {"\xE2\x80x", 0, {0xFFFD, 2, false}},            // interrupted
      {"\xF0\x9F\x98", 0, {0xFFFD, 3, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const CodePoint decoded = decode_utf8_at(c.bytes, c.at);
    // The fields are compared one by one because `CodePoint` defines no equality operator.
    EXPECT_EQ(decoded.value, c.expected.value);
    EXPECT_EQ(decoded.length, c.expected.length);
    EXPECT_EQ(decoded.valid, c.expected.valid);
  }
}

TEST(DisplayPath, IsLossyUtf8OfThePathBytes) {
  // The FF byte is legal in a POSIX file name but not in UTF-8, so it shows as U+FFFD.
  EXPECT_EQ(display_path("/models/a\xFF.gguf"), "/models/a\xEF\xBF\xBD.gguf");
  EXPECT_EQ(display_path("relative/m.onnx"), "relative/m.onnx");
}

}  // namespace
}  // namespace quenrith::core
