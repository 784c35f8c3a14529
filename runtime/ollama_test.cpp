/*
 * Pins down how the Ollama adapter names a model, reads timings and reports a run, with no real
 * ollama involved. The two table tests hand literal text straight to derive_model_tag and
 * parse_ollama_timings; the fixture tests drive a whole adapter whose `ollama` program comes from
 * StandInTools. kFullBlock serves both levels, so the 24.61 and 4876.787 expected of the parser
 * are also expected of a complete run.
 */
#include "runtime/ollama.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runtime_error.hpp"
#include "runtime/test_support.hpp"
#include "tests/kit/stand_in_tools.hpp"

namespace quenrith::runtime {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Pair = std::optional<std::pair<double, double>>;

// `ollama run ... --verbose` statistics, standard error.
const std::string kFullBlock =
    "total duration:       5.088275983s\n"
    "load duration:        1.365523ms\n"
    "prompt eval count:    11 token(s)\n"
    "prompt eval duration: 204.563ms\n"
    "prompt eval rate:     53.77 tokens/s\n"
    "eval count:           120 token(s)\n"
    "eval duration:        4.876787s\n"
    "eval rate:            24.61 tokens/s\n";

// A generation of over two minutes, whose duration is written in minutes and seconds. Dropping the
// last "s" of "2m7.682s" leaves "2m7.682", which is no number, so the latency has to come from the
// rate.
const std::string kLongRunBlock =
    "total duration:       2m27.989997625s\n"
    "load duration:        559.665542ms\n"
    "prompt eval duration: 19.747s\n"
    "eval duration:        2m7.682s\n"
    "eval rate:            8.87 tokens/s\n";

// Non-ASCII names are spelled as UTF-8 escapes. Some literals are split right after an escape, as
// in "\x9c" "BER", because a hex escape swallows every hex digit that follows, and B and E are hex
// digits.
TEST(DeriveModelTag, FromTheFileStem) {
  struct Case {
    fs::path path;
    std::string tag;
  };
  // Replacement counts characters, not bytes: two spaces give two dashes, while a multi-byte
  // letter stays one letter. The byte 0xFF cannot occur in UTF-8, so that name falls back to
  // "model".
  const Case cases[] = {
      {"/models/Llama-3.2-3B-Instruct-Q4_K_M.gguf", "llama-3-2-3b-instruct-q4-k-m"},
      {"model.q4.gguf", "model-q4"},
      {"/x/.hidden", "-hidden"},
      {"a  b__c.onnx", "a--b--c"},
      {"name.", "name"},
      {"/models/", "model"},
      {"..", "model"},
      {"/models/bad\xff name.gguf", "model"},
      {"\xc3\x9c" "BER Mod\xc3\xa8le.gguf", "\xc3\xbc" "ber-mod\xc3\xa8le"},       // ÜBER Modèle -> über-modèle
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3.gguf", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // ΟΔΟΣ -> οδος, final sigma
      {"\xce\xa3\xce\x91.gguf", "\xcf\x83\xce\xb1"},                               // ΣΑ -> σα
      {"\xc4\xb0zmir.gguf", "i-zmir"},                  // İ lowers to i and a combining dot, not alphanumeric
      {"x\xc2\xb2-\xc2\xbd-\xd9\xa3.gguf", "x\xc2\xb2-\xc2\xbd-\xd9\xa3"},  // x²-½-٣: numbers stay
      {"\xe4\xb8\xad\xe6\x96\x87 model.gguf", "\xe4\xb8\xad\xe6\x96\x87-model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(derive_model_tag(c.path), c.tag);
  }
}

// A missing or unreadable duration still leaves a latency, 1000 / 40 = 25 ms at 40 tokens/s, but
// an unreadable rate leaves no result at all. The two lines may come in either order.
TEST(ParseOllamaTimings, ReadsTheGenerationLines) {
  struct Case {
    std::string name;
    std::string output;
    Pair expected;
  };
  const Case cases[] = {
      {"full block", kFullBlock, Pair({24.61, 4876.787})},
      {"compound duration falls back to ms per token", kLongRunBlock, Pair({8.87, 1000.0 / 8.87})},
      {"duration in seconds", "eval rate: 40 tokens/s\neval duration: 1.5s\n", Pair({40.0, 1500.0})},
      {"duration in ms does not parse", "eval duration: 523.4ms\neval rate: 40 tokens/s\n", Pair({40.0, 25.0})},
      {"no duration", "eval rate: 40 tokens/s\n", Pair({40.0, 25.0})},
      {"first of two", "eval rate: 40 tokens/s\neval duration: 2s\neval rate: 10 tokens/s\neval duration: 9s\n",
       Pair({40.0, 2000.0})},
      {"prompt lines only", "prompt eval duration: 204.563ms\nprompt eval rate:     53.77 tokens/s\n", std::nullopt},
      {"rate without tokens/s", "eval rate: 40 t/s\n", std::nullopt},
      {"rate without number", "eval rate: fast tokens/s\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_ollama_timings(c.output);
    // Ends the test on a mismatch, so that c.expected is known to hold a value wherever parsed
    // does.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_DOUBLE_EQ(parsed->first, c.expected->first);
      // Seconds are scaled to milliseconds in floating point, which can differ from the literal in
      // the last bits; this comparison allows for that.
      EXPECT_DOUBLE_EQ(parsed->second, c.expected->second);
    }
  }
}

// The statistics hold no memory figure, yet the run test expects 3000 as its third value. That
// fits the parameter count and quantization set here: 3,000,000,000 parameters at one byte each,
// in units of 1,000,000 bytes.
class Ollama : public ::testing::Test {
 protected:
  Ollama() {
    model_.path = tools_.temp().write("Llama-3.2-3B-Instruct-Q4_K_M.gguf", "GGUF");
    model_.format = core::ModelFormat::GGUF;
    model_.ir.param_count = 3'000'000'000;
    config_.quantization = core::QuantizationStrategy::Q8_0;
  }
  StandInTools tools_;
  core::ModelInfo model_;
  core::RuntimeConfig config_;
};

// The second load passes an ONNX model to show that the format does not matter here and that a new
// tag replaces the old one.
TEST_F(Ollama, InitializeStartsNothingAndLoadModelDerivesTheTag) {
  tools_.add("ollama", {{}});
  OllamaAdapter adapter;
  ASSERT_TRUE(adapter.initialize(config_).has_value());
  EXPECT_EQ(tools_.runs("ollama"), 0);
  ASSERT_TRUE(adapter.load_model(model_).has_value());
  EXPECT_EQ(adapter.model_tag(), "llama-3-2-3b-instruct-q4-k-m");
  core::ModelInfo onnx = model_;
  onnx.format = core::ModelFormat::ONNX;
  onnx.path = tools_.temp().write("Other.onnx", "onnx");
  ASSERT_TRUE(adapter.load_model(onnx).has_value());
  EXPECT_EQ(adapter.model_tag(), "other") << "each load derives the tag again";
}

// The stream decides the outcome: the same kFullBlock gives figures on standard error and a parse
// failure on standard output. On exit status 1 the message carries the last line of standard
// error, without the progress line before it.
TEST_F(Ollama, RunReadsTheStatisticsFromStandardError) {
  const AdapterRun run{.make = [] { return std::make_unique<OllamaAdapter>(); },
                       .tool = "ollama",
                       .config = config_,
                       .model = model_,
                       .prompt = "Summarize \"this\""};
  const RunCase cases[] = {
      {"full block", {"Here is a summary.\n\n", kFullBlock, 0}, succeeded({24.61, 4876.787, 3000})},
      {"statistics on standard output", {kFullBlock, "", 0},
       "[InferenceFailed] inference failed: could not parse timing output from ollama"},
      {"model not pulled", {"", "pulling manifest \nError: pull model manifest: file does not exist\n", 1},
       "[InferenceFailed] inference failed: ollama exited non-zero: Error: pull model manifest: file does not exist"},
  };
  // The prompt, with its space and quotes, has to arrive as a single argument, unsplit and
  // unescaped.
  expect_run_outcomes(run, cases, [&](const StandInTools& tools) {
    EXPECT_EQ(tools.args("ollama", 1),
              (std::vector<std::string>{"run", "llama-3-2-3b-instruct-q4-k-m", "Summarize \"this\"", "--verbose"}));
  });
}

}  // namespace
}  // namespace quenrith::runtime
