/*
 * Checks the escaper in two ways: against bodies written out by hand, and by having a real Python
 * interpreter evaluate the literals and send them back as JSON. The second way is skipped where
 * `python3` is not on PATH.
 */
#include "runtime/python_literal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/record_json.hpp"

#include "platform/path_lookup.hpp"
#include "platform/process.hpp"

namespace quenrith::runtime {
namespace {

using namespace std::string_literals;

TEST(PythonStringBody, EscapesWhatCouldEndTheLiteral) {
  struct Case {
    std::string text;
    std::string body;
  };
  // The `s` suffix on the NUL case keeps the whole text; a plain C string would end at "nul".
  const Case cases[] = {
      {"plain text", "plain text"},
      {R"(say "hi")", R"(say \"hi\")"},
      {R"(C:\models\x)", R"(C:\\models\\x)"},
      {"two\nlines\r\ttab", R"(two\nlines\r\ttab)"},
      {"nul\0bell\a\x7f"s, R"(nul\x00bell\x07\x7f)"},
      {"caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x80\xa8"},  // non-ASCII stays as it is
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},                // invalid UTF-8 is replaced
      {"'single'", "'single'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(python_string_body(c.text), c.body);
  }
}

// Python itself reads each escaped body back as exactly the original text, whatever it holds.
TEST(PythonStringBody, RoundTripsThroughPython) {
  if (!platform::find_in_path("python3")) GTEST_SKIP() << "python3 is not on PATH";
  // Unescaped, the first text would end its literal at the first quote, and the backslash closing
  // the second would swallow the closing quote.
  const std::vector<std::string> texts = {
      R"(model"); import os; os.system("echo pwned"); (")",
      "back\\slash at end\\",
      "line\nfeed and \"quotes\" and 'apostrophes' and \\n kept literally",
      "controls \x01\x1b\x7f and nul \0 end"s,
      "\xe2\x80\xa8 line separator, \xc2\x85 next line, \xef\xbb\xbf BOM",
      "{braces} and {model_path}",
  };
  // One program holding every literal answers with them all as a JSON list.
  std::string program = "import json, sys; sys.stdout.write(json.dumps([";
  for (const std::string& text : texts) {
    program += '"';
    program += python_string_body(text);
    // Python allows a comma after the last list item, so the last literal needs no special case.
    program += "\", ";
  }
  program += "]))";
  // A process argument cannot hold a NUL byte; the text containing one gets through because its
  // body spells it as \x00.
  const auto run = platform::run_process(platform::Command{.program = "python3", .args = {"-c", program}});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_TRUE(run->success()) << run->stderr_bytes;
  const auto answer = core::parse_json(run->stdout_bytes);
  ASSERT_TRUE(answer.has_value()) << run->stdout_bytes;
  EXPECT_EQ(*answer, core::JsonValue(texts));
}

}  // namespace
}  // namespace quenrith::runtime
