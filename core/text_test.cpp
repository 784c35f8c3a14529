/*
 * Table-driven tests for the text helpers, each row pairing an input with its exact expected
 * result. Most compare strings in memory; the last one passes quoted words through a real shell.
 * The split results are views into the table's own strings, which outlive each comparison.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <utility>

#include <string>
#include <vector>

#include "core/utf8.hpp"

namespace quenrith::core {
namespace {

// The rows cover one-, two- and three-byte white space at the ends, since the backward scan must
// find each lead byte. U+200B looks blank but lacks the White_Space property, so it stays.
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
  // One carriage return at most is taken per line feed: "a\r\r\nb" keeps the first one in "a\r". A
  // carriage return with no line feed after it is ordinary text, even at the very end.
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
  // Runs may mix widths: after "b" come the three-byte U+3000 and a plain space, and together they
  // yield no empty piece.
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
  // The byte FF becomes the three bytes of U+FFFD, which is not white space, so trimming from the
  // end stops there and the mark stays.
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

TEST(OutputExcerpt, QuotesShortOutputWholeAndCutsLongOutputAtACharacterBoundary) {
  struct Case {
    std::string bytes;
    std::size_t limit;
    std::string expected;
  };
  // Each limit counts bytes of the decoded, trimmed text and leaves out the ellipsis. In the last
  // row FF and FE become three bytes each, so a limit of 3 keeps exactly one replacement
  // character.
  const Case cases[] = {
      {"  short error\n", 11, "short error"},  // trimmed first, then measured
      {"0123456789", 10, "0123456789"},
      {"0123456789A", 10, "0123456789\u2026"},
      {"abcd\u00e9fgh", 5, "abcd\u2026"},     // the 2-byte \u00e9 would straddle the cut
      {"ab  cdefgh", 4, "ab\u2026"},           // no white space before the ellipsis
      {"\xff\xfe tail", 3, "\ufffd\u2026"},   // invalid bytes are replaced, never cut in half
  };
  for (const Case& c : cases) {
    EXPECT_EQ(output_excerpt(c.bytes, c.limit), c.expected) << c.bytes;
  }
}

TEST(OutputExcerpt, FloodOfOutputBecomesAFewHundredBytes) {
  // 50 × 2^20 bytes, 50 MiB. The excerpt is 300 of them plus the three-byte ellipsis, 303 bytes in
  // all.
  const std::string flood(50u << 20, 'x');
  const std::string excerpt = output_excerpt(flood);
  EXPECT_EQ(excerpt, std::string(kExcerptBytes, 'x') + "\u2026");
}

TEST(ShellQuote, LeavesPlainWordsAndQuotesEverythingElse) {
  // A single special character puts the whole word in quotes. Inside them only the single quote
  // needs its own spelling; backslashes, double quotes, tabs and line feeds pass as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"out/a-b_c.d/Modelfile", "out/a-b_c.d/Modelfile"},
      {"/tmp/caf\u00e9/Modelfile", "/tmp/caf\u00e9/Modelfile"},
      {"", "''"},
      {"o $(touch x)/Modelfile", "'o $(touch x)/Modelfile'"},
      {"`id`;x&y|z>w<v*?[]{}~#!\\\"\t\n", "'`id`;x&y|z>w<v*?[]{}~#!\\\"\t\n'"},
      {"it's", "'it'\"'\"'s'"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(shell_quote(text), quoted) << text;
}

// Checks the quoting against the shell that `popen` starts, not against an expected spelling.
// Unquoted, these words would run a command, split in two or expand to a home directory or
// variable.
TEST(ShellQuote, TheShellReadsTheQuotedWordBackUnchanged) {
  for (const std::string text : {"o $(touch x)", "it's \"here\"", "a\nb", "~user", "$HOME"}) {
    // `printf %s` adds no line feed, so the output can be compared byte for byte.
    const std::string script = "printf %s " + shell_quote(text);
    FILE* pipe = ::popen(script.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string echoed;
    char buffer[256];
    // Reads until `fread` returns 0, because one call need not deliver the whole output.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) echoed.append(buffer, n);
    ::pclose(pipe);
    EXPECT_EQ(echoed, text);
  }
}

}  // namespace
}  // namespace quenrith::core
