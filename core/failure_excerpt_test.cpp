/*
 * Runs `failure_excerpt` over small made-up tool outputs and compares the whole quote, then over
 * one huge output. The table covers which lines are chosen, how they are trimmed and joined, and
 * where the cut falls.
 */
#include "core/failure_excerpt.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenrith::core {
namespace {

TEST(FailureExcerpt, QuotesTheLinesThatNameTheFailureElseTheLastLines) {
  struct Case {
    std::string name;
    std::string bytes;
    std::size_t limit;
    std::string expected;
  };
  // One line of 1007 bytes. With a limit of 10, the 7 bytes of "error: " leave room for three x's;
  // the ellipsis comes on top of the limit.
  const std::string flood = "error: " + std::string(1000, 'x');
  // The limit applies to the joined quote, line feeds included: "error: first" is 12 bytes, the
  // line feed makes 13, so a limit of 16 leaves three bytes of the second line.
  const Case cases[] = {
      {"a warning first, the cause further down",
       "warning: no usable GPU found, falling back to CPU\nloading model\n"
       "llama_model_load: error loading model: tensor 'blk.0' is out of bounds\nmain: error: unable to load model\n",
       kExcerptBytes,
       "llama_model_load: error loading model: tensor 'blk.0' is out of bounds\nmain: error: unable to load model"},
      {"a traceback ends with its exception",
       "Traceback (most recent call last):\n  File \"run.py\", line 3, in <module>\n    import onnxruntime\n"
       "ModuleNotFoundError: No module named 'onnxruntime'\n",
       kExcerptBytes, "ModuleNotFoundError: No module named 'onnxruntime'"},
      {"any case, and fail as well as error", "step 1\nFAILED to open /m.gguf\nstep 2\nValue Error here\nstep 3\n",
       kExcerptBytes, "FAILED to open /m.gguf\nValue Error here"},
      {"no such line: the last non-empty lines", "one\ntwo\n\nthree\n  four  \nfive\n\n", kExcerptBytes,
       "two\nthree\n  four  \nfive"},  // indentation inside the quote is kept
      {"many such lines: the last of them", "error 1\nerror 2\nok\nerror 3\nerror 4\nerror 5\ndone\n", kExcerptBytes,
       "error 2\nerror 3\nerror 4\nerror 5"},
      {"carriage returns and surrounding white space", "\r\n  note\r\n\terror: bad header \r\n", kExcerptBytes,
       "error: bad header"},
      {"empty", "", kExcerptBytes, ""},
      {"white space only", " \n\t\n \r\n", kExcerptBytes, ""},
      {"one very long line", flood, 10, "error: xxx\u2026"},
      {"lines longer together than the limit", "error: first\nerror: second\n", 16, "error: first\nerr\u2026"},
      {"invalid bytes are replaced", "boot\n\xff failed\n", kExcerptBytes, "\ufffd failed"},
  };
  for (const Case& c : cases) {
    // All rows share this one assertion, so the name tells which row failed.
    EXPECT_EQ(failure_excerpt(c.bytes, c.limit), c.expected) << c.name;
  }
}

TEST(FailureExcerpt, FloodOfOutputBecomesAFewHundredBytes) {
  // 50 MiB on a single line, after a warning that must not be quoted.
  const std::string flood = "warning: slow\nerror: " + std::string(50u << 20, 'x') + "\n";
  // The prefix "error: " uses 7 bytes of the default limit and x's fill the rest.
  EXPECT_EQ(failure_excerpt(flood), "error: " + std::string(kExcerptBytes - 7, 'x') + "\u2026");
}

}  // namespace
}  // namespace quenrith::core
