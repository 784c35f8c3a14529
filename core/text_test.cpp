#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.hpp"

namespace quenrith::core {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"  \t\r\n padded \n", "padded"},
      {"inner  space\tkept", "inner  space\tkept"},
      {" \v\f", ""},
      {"\xC2\xA0no-break\xC2\xA0", "no-break"},                  // U+00A0
      {"\xC2\x85nel", "nel"},                                      // U+0085
      {"\xE3\x80\x80ideographic\xE2\x80\xA8", "ideographic"},     // U+3000, U+2028
      {"\xE2\x80\x8A" "thin\xE2\x81\x9F", "thin"},                // U+200A, U+205F
      {"\xE2\x80\x8Bzero-width\xE2\x80\x8B", "\xE2\x80\x8Bzero-width\xE2\x80\x8B"},  // U+200B is not
      {"caf\xC3\xA9 ", "caf\xC3\xA9"},                           // a multi-byte last character
      {"\xE2\x80\x83", ""},                                        // U+2003 alone
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(trim(input), expected) << "input: " << input;
  }
}

TEST(SplitLines, CarriageReturnBelongsToTheLineEndAndNoEmptyLastLine) {
  using Lines = std::vector<std::string_view>;
  const std::pair<std::string, Lines> cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"one\n\ntwo", {"one", "", "two"}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"cr\ralone\r", {"cr\ralone\r"}},
      {"a\r\r\nb", {"a\r", "b"}},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(split_lines(input), expected) << "input: " << input;
  }
}

TEST(SplitWhiteSpace, IgnoresRunsAndEnds) {
  using Pieces = std::vector<std::string_view>;
  const std::pair<std::string, Pieces> cases[] = {
      {"", {}},
      {"   ", {}},
      {"MemTotal:       16318480 kB", {"MemTotal:", "16318480", "kB"}},
      {"\ta\xC2\xA0" "b\xE3\x80\x80 c ", {"a", "b", "c"}},
      {"caf\xC3\xA9\tx", {"caf\xC3\xA9", "x"}},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(split_white_space(input), expected) << "input: " << input;
  }
}

TEST(Trim, WorksOnOutputMadeValidByLossyDecoding) {
  const std::string decoded = lossy_utf8("  name\xFF \n");
  EXPECT_EQ(decoded, "  name\xEF\xBF\xBD \n");
  EXPECT_EQ(trim(decoded), "name\xEF\xBF\xBD");
}

TEST(AsciiLower, LowersAsciiCapitalsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"GGUF", "gguf"},
      {"OnNx", "onnx"},
      {"Memory-Usage [MiB] @7", "memory-usage [mib] @7"},
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // U+00C9 stays: only ASCII is lowered
      {std::string("A\0Z", 3), std::string("a\0z", 3)},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(ascii_lower(input), expected) << "input: " << input;
  }
}

}  // namespace
}  // namespace quenrith::core
