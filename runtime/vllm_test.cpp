#include "runtime/vllm.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/record_json.hpp"
#include "core/runtime_error.hpp"
#include "platform/path_lookup.hpp"
#include "runtime/test_support.hpp"
#include "tests/kit/stand_in_tools.hpp"

namespace quenrith::runtime {
namespace {

namespace fs = std::filesystem;
using core::QuantizationStrategy;
using namespace testing;
using Pair = std::optional<std::pair<double, double>>;

TEST(VllmProgram, DtypesAndTheProgramText) {
  const std::pair<QuantizationStrategy, std::string_view> dtypes[] = {
      {QuantizationStrategy::F16, "float16"},  {QuantizationStrategy::Q8_0, "float8_e4m3fn"},
      {QuantizationStrategy::Q4_K_M, "float16"}, {QuantizationStrategy::Q4_0, "float16"},
      {QuantizationStrategy::Int8, "float8_e4m3fn"}, {QuantizationStrategy::Int4, "float16"},
  };
  for (const auto& [quantization, dtype] : dtypes) EXPECT_EQ(vllm_dtype(quantization), dtype);

  // The whole text is compared, so a change to the template must be repeated here. The doubled
  // braces of the template come out single, and each quote and backslash of the prompt gains a
  // backslash. The line feeds at both ends come from the raw string literal.
  EXPECT_EQ(vllm_program("/m/model.gguf", "float16", "Say \"hi\" \\ bye"),
            "\n"
            "import time, json, sys\n"
            "try:\n"
            "    from vllm import LLM, SamplingParams\n"
            "    llm = LLM(model=\"/m/model.gguf\", dtype=\"float16\", max_model_len=512)\n"
            "    params = SamplingParams(max_tokens=50)\n"
            "    t0 = time.perf_counter()\n"
            "    out = llm.generate([\"Say \\\"hi\\\" \\\\ bye\"], params)\n"
            "    elapsed_s = time.perf_counter() - t0\n"
            "    tokens = sum(len(o.outputs[0].token_ids) for o in out)\n"
            "    tps = tokens / elapsed_s if elapsed_s > 0 else 0.0\n"
            "    print(json.dumps({\"tokens\": tokens, \"elapsed_s\": elapsed_s, \"tps\": tps}))\n"
            "except Exception as e:\n"
            "    print(json.dumps({\"error\": str(e)}), file=sys.stderr)\n"
            "    sys.exit(1)\n");
}

TEST(ParseVllmOutput, ReadsTheReport) {
  struct Case {
    std::string text;
    Pair expected;
  };
  // A report is found on its own, after log lines and before a trailing one. An elapsed time of 0
  // is refused even though tps is 3, and a rate of 0 is refused even though time passed. The array
  // is valid JSON but not an object, so it gives nothing.
  const Case cases[] = {
      {R"({"tokens": 50, "elapsed_s": 4, "tps": 12.5})", Pair({12.5, 4000.0})},
      {"INFO 01-02 10:00:00 llm_engine.py:100] Initializing an LLM engine\n"
       "Processed prompts: 100%\n"
       R"({"tokens": 50, "elapsed_s": 2.0, "tps": 25.0})",
       Pair({25.0, 2000.0})},
      {R"({"tokens": 50, "elapsed_s": 2.0, "tps": 25.0})"
       "\nINFO 01-02 10:00:09 shutdown\n",
       Pair({25.0, 2000.0})},
      {R"({"tokens": 0, "elapsed_s": 0.5, "tps": 0.0})", std::nullopt},
      {R"({"tokens": 5, "elapsed_s": 0, "tps": 3})", std::nullopt},
      {R"({"elapsed_s": 1, "tps": "12"})", std::nullopt},
      {R"({"tps": 12})", std::nullopt},
      {R"([12, 1])", std::nullopt},
      {"no report at all", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_vllm_output(c.text), c.expected);
  }
}

class Vllm : public ::testing::Test {
 protected:
  // The file has to exist because load_model checks for it before it records the model.
  Vllm() {
    model_.path = tools_.temp().write("m.gguf", "GGUF");
    model_.ir.param_count = 1'000'000'000;
    config_.quantization = QuantizationStrategy::Int8;
  }
  StandInTools tools_;
  core::ModelInfo model_;
  core::RuntimeConfig config_;
};

TEST_F(Vllm, InitializeChecksTheImport) {
  // The single reply plays a python3 that starts but lacks the package: a traceback on standard
  // error and exit code 1.
  tools_.add("python3", {{"", "Traceback (most recent call last):\nModuleNotFoundError: No module named 'vllm'\n", 1}});
  VllmAdapter adapter;
  // The package, not python3, is named as missing, and only the last line of the traceback is
  // quoted.
  EXPECT_EQ(adapter.initialize(config_).error().message(),
            "required binary 'vllm' was not found in PATH \u2014 install vLLM via `pip install vllm`; python3 said: "
            "ModuleNotFoundError: No module named 'vllm'");
  EXPECT_EQ(tools_.args("python3", 1), (std::vector<std::string>{"-c", "import vllm"}));
}

TEST_F(Vllm, RunFailures) {
  // One empty reply goes before each case's own and answers the import check in initialize.
  // Without it the case's reply would be used up there and the benchmark would never see it.
  const AdapterRun run{.make = [] { return std::make_unique<VllmAdapter>(); },
                       .tool = "python3",
                       .before = {{}},
                       .config = config_,
                       .model = model_};
  // The error report is quoted from standard error as it stands and not parsed. Zero tokens with
  // exit code 0 still fails, because a rate of 0 is no measurement. Blank output leaves nothing to
  // quote, so the message ends right after the colon and space.
  const RunCase cases[] = {
      {"error report", {"", "{\"error\": \"CUDA out of memory\"}\n", 1},
       "[InferenceFailed] inference failed: vLLM inference failed: {\"error\": \"CUDA out of memory\"}"},
      {"no tokens", {"{\"tokens\": 0, \"elapsed_s\": 0.1, \"tps\": 0.0}\n", "", 0},
       "[InferenceFailed] inference failed: could not parse vLLM JSON output: {\"tokens\": 0, \"elapsed_s\": 0.1, "
       "\"tps\": 0.0}"},
      {"blank output", {"\n", "", 0}, "[InferenceFailed] inference failed: could not parse vLLM JSON output: "},
  };
  expect_run_outcomes(run, cases);
}

// The real interpreter runs the real program against a stand-in vllm package, which records
// what reached it: paths and prompts with quotes, backslashes and line feeds arrive unchanged
// and run no code.
TEST(VllmProgramInPython, ValuesArriveUnchangedAndRunNoCode) {
  if (!platform::find_in_path("python3")) GTEST_SKIP() << "python3 is not on PATH";
  StandInTools tools(PathMode::First);
  const fs::path record = tools.dir() / "seen.json";
  // The substitute returns one result with 40 token ids, which fixes the token count the program
  // must report. It saves what it received as JSON, and prints a log line so that the parser has
  // to skip it.
  tools.temp().write("pkgs/vllm/__init__.py",
                     "import json\n"
                     "class SamplingParams:\n"
                     "    def __init__(self, max_tokens):\n"
                     "        self.max_tokens = max_tokens\n"
                     "class _Out:\n"
                     "    token_ids = list(range(40))\n"
                     "class _Result:\n"
                     "    outputs = [_Out()]\n"
                     "class LLM:\n"
                     "    def __init__(self, model, dtype, max_model_len):\n"
                     "        self.seen = {'model': model, 'dtype': dtype, 'max_model_len': max_model_len}\n"
                     "    def generate(self, prompts, params):\n"
                     "        self.seen.update(prompts=prompts, max_tokens=params.max_tokens)\n"
                     "        with open(" + std::string("'") + record.string() + "', 'w') as f:\n"
                     "            json.dump(self.seen, f)\n"
                     "        print('INFO vllm logs to standard output too')\n"
                     "        return [_Result()]\n");
  // Must be set before initialize, whose import check already needs to find the substitute
  // package.
  const ScopedEnv python_path("PYTHONPATH", (tools.dir() / "pkgs").string());
  // Holds both kinds of quote, a backslash and a line feed. Pasted in unescaped, its double quote
  // would end the model literal early. It has no slash, so it is still one file name.
  const std::string nasty_name = "q\"uote'); open('pwned', 'w'); print('\\ x\nnewline.gguf";
  core::ModelInfo model;
  model.path = tools.temp().write(nasty_name, "GGUF");
  core::RuntimeConfig config;
  config.quantization = QuantizationStrategy::Q8_0;
  // The same idea for the prompt: it closes the quote and the call, and the final # would turn the
  // rest of the line into a comment.
  const std::string prompt = "He said \"hi\" \\ then\nleft; \"); import os #";

  VllmAdapter adapter;
  ASSERT_TRUE(adapter.initialize(config).has_value());
  ASSERT_TRUE(adapter.load_model(model).has_value());
  const auto result = adapter.run_inference(prompt);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_GT(result->tokens_per_sec, 0.0);
  EXPECT_GT(result->latency_ms, 0.0);
  // The elapsed time differs from run to run, but rate times seconds must give back the 40 tokens.
  // The tolerance allows for floating-point rounding.
  EXPECT_NEAR(result->tokens_per_sec * result->latency_ms / 1000.0, 40.0, 1e-6);

  // Read back through JSON, so these comparisons show the values as Python held them and not their
  // escaped form.
  const auto seen = core::parse_json(testing::read_file(record));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["model"], model.path.string());
  EXPECT_EQ((*seen)["dtype"], "float8_e4m3fn");
  EXPECT_EQ((*seen)["max_model_len"], 512);
  EXPECT_EQ((*seen)["prompts"], core::JsonValue::array({prompt}));
  EXPECT_EQ((*seen)["max_tokens"], 50);
  // The statement inside the model name would create this file if it ran as code.
  EXPECT_FALSE(fs::exists("pwned"));
}

}  // namespace
}  // namespace quenrith::runtime
