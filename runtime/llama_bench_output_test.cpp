/*
 * Checks the llama-bench parser against one recorded output and against small JSON texts built in
 * place. The built texts share a common part and splice in the fields under test, so a failing row
 * points at those fields. Refusals are checked by the absence of a value, not by the wording of
 * the error.
 */
#include "runtime/llama_bench_output.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quenrith::runtime {
namespace {

// Real `llama-bench -p 8 -n 4 -r 2 -o json` output: a prompt test, then a generation test.
std::string fixture() {
  // A file that cannot be opened gives an empty text, which the parser refuses, so the first
  // assertion of the test below reports it.
  std::ifstream in(std::string(QUENRITH_SOURCE_DIR) + "/tests/data/llama-bench-output.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ParseLlamaBenchJson, ThePromptAndGenerationTestsWithTheirMedians) {
  const auto tests = parse_llama_bench_json(fixture());
  // An assertion that stops the test, since the lines below dereference the result; the error text
  // is built only when it fails.
  ASSERT_TRUE(tests.has_value()) << tests.error().chain_text();
  ASSERT_EQ(tests->size(), 2u);
  EXPECT_EQ((*tests)[0].n_prompt, 8u);
  EXPECT_EQ((*tests)[0].n_gen, 0u);
  EXPECT_EQ((*tests)[0].model_size, 434432u);
  EXPECT_EQ((*tests)[0].model_n_params, 108608u);
  // The configuration it ran: llama.cpp's defaults on two threads, flash attention left to it.
  EXPECT_EQ((*tests)[0].n_threads, 2u);
  EXPECT_EQ((*tests)[0].n_ubatch, 512u);
  EXPECT_EQ((*tests)[0].n_depth, 0u);
  EXPECT_EQ((*tests)[0].flash_attn, std::nullopt);
  EXPECT_EQ((*tests)[0].type_k, "f16");
  EXPECT_EQ((*tests)[0].type_v, "f16");
  EXPECT_EQ((*tests)[0].samples, (std::vector<double>{21814.5, 69685.2}));
  // The median of two samples is their mean.
  EXPECT_DOUBLE_EQ((*tests)[0].tokens_per_sec, (21814.5 + 69685.2) / 2);
  EXPECT_EQ((*tests)[1].n_prompt, 0u);
  EXPECT_EQ((*tests)[1].n_gen, 4u);
  // 44108.2 / 2 = 22054.1; the comparison allows for the rounding of the sum and the division.
  EXPECT_DOUBLE_EQ((*tests)[1].tokens_per_sec, (20405.8 + 23702.4) / 2);
}

TEST(ParseLlamaBenchJson, TheMedianOfOddSamplesOrTheMeanWithout) {
  // Left open after its last comma: each row adds only the rate fields, and the loop closes the
  // object and the list.
  const std::string head =
      R"([{"n_prompt":0,"n_gen":16,"n_threads":4,"n_ubatch":512,"type_k":"f16","type_v":"f16","model_size":1000,)"
      R"("model_n_params":500,)";
  struct Case {
    std::string rates;
    double tokens_per_sec;
  };
  // The rows tell the sources apart: 10, 12 and 30 have the median 12.0, while their own mean
  // would be about 17.3 and `avg_ts` says 11.0. An empty list and a missing one must both fall
  // back to 11.0.
  const Case cases[] = {
      {R"("avg_ts":11.0,"samples_ts":[30.0,10.0,12.0])", 12.0},
      {R"("avg_ts":11.0,"samples_ts":[])", 11.0},
      {R"("avg_ts":11.0)", 11.0},
  };
  for (const Case& c : cases) {
    // The log line holds no bracket, so the search for the start of the list passes over it.
    const auto tests = parse_llama_bench_json("llama log line\n" + head + c.rates + "}]");
    ASSERT_TRUE(tests.has_value()) << c.rates << ": " << tests.error().chain_text();
    EXPECT_DOUBLE_EQ(tests->at(0).tokens_per_sec, c.tokens_per_sec) << c.rates;
  }
}

// Flash attention as every build has printed it: true or false, then 1, 0 or -1 for "auto".
TEST(ParseLlamaBenchJson, FlashAttentionInEveryBuildsForm) {
  struct Case {
    std::string field;
    std::optional<bool> flash_attn;
    bool valid;
  };
  // Each field brings its own trailing comma, so the empty one still leaves valid JSON and stands
  // for a build that does not print it. The expected value is not looked at where `valid` is
  // false.
  const Case cases[] = {
      {R"("flash_attn":true,)", true, true},   {R"("flash_attn":false,)", false, true},
      {R"("flash_attn":1,)", true, true},      {R"("flash_attn":0,)", false, true},
      {R"("flash_attn":-1,)", std::nullopt, true}, {"", std::nullopt, true},
      {R"("flash_attn":2,)", std::nullopt, false}, {R"("flash_attn":"on",)", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto tests = parse_llama_bench_json(
        R"([{"n_prompt":512,"n_gen":0,"n_depth":4096,"n_threads":4,"n_ubatch":128,"type_k":"q8_0","type_v":"q8_0",)" +
        c.field + R"("model_size":1000,"model_n_params":500,"samples_ts":[100.0,120.0,110.0]}])");
    // Compares validity in both directions, so a malformed field that gets accepted fails too.
    // Refused rows then leave the loop before a value is read from them.
    ASSERT_EQ(tests.has_value(), c.valid) << c.field;
    if (!c.valid) continue;
    EXPECT_EQ(tests->at(0).flash_attn, c.flash_attn) << c.field;
    EXPECT_EQ(tests->at(0).n_depth, 4096u);
    EXPECT_EQ(tests->at(0).n_ubatch, 128u);
    EXPECT_EQ(tests->at(0).type_k, "q8_0");
    EXPECT_DOUBLE_EQ(tests->at(0).tokens_per_sec, 110.0);
  }
}

TEST(ParseLlamaBenchJson, WhatIsNoTestIsTheError) {
  // A test whole but for what each case changes.
  const std::string config = R"("n_threads":4,"n_ubatch":512,"type_k":"f16","type_v":"f16",)";
  // The first five hold no test object at all: no JSON, an empty list, a bare object, a number in
  // the list. The others each break one rule: a missing count, no rate, a zero among the samples,
  // a negative count or depth, a batch of 0 or one above the 32-bit maximum of 4294967295.
  const std::string cases[] = {
      "",
      "error: failed to load model",
      "[]",
      R"({"n_prompt":0})",
      R"([5])",
      R"([{"n_gen":16,)" + config + R"("model_size":1,"model_n_params":1,"avg_ts":10.0}])",
      R"([{"n_prompt":0,"n_gen":16,)" + config + R"("model_size":1,"model_n_params":1}])",
      R"([{"n_prompt":0,"n_gen":16,)" + config + R"("model_size":1,"model_n_params":1,"samples_ts":[10.0,0.0]}])",
      R"([{"n_prompt":0,"n_gen":-1,)" + config + R"("model_size":1,"model_n_params":1,"avg_ts":10.0}])",
      R"([{"n_prompt":0,"n_gen":16,)" + config + R"("n_depth":-5,"model_size":1,"model_n_params":1,"avg_ts":10.0}])",
      R"([{"n_prompt":0,"n_gen":16,)" + config + R"("n_batch":0,"model_size":1,"model_n_params":1,"avg_ts":10.0}])",
      R"([{"n_prompt":0,"n_gen":16,)" + config + R"("n_batch":4294967296,"model_size":1,"model_n_params":1,"avg_ts":10.0}])",
      // No configuration: what it ran cannot be told.
      R"([{"n_prompt":0,"n_gen":16,"model_size":1,"model_n_params":1,"avg_ts":10.0}])",
  };
  for (const std::string& text : cases) EXPECT_FALSE(parse_llama_bench_json(text).has_value()) << text;
  // The same test whole is read, its batch where it is printed.
  const auto whole = parse_llama_bench_json(R"([{"n_prompt":0,"n_gen":16,)" + config +
                                            R"("model_size":1,"model_n_params":1,"avg_ts":10.0}])");
  // Shows that the refusals above come from what each row changed and not from the shared
  // configuration.
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->at(0).n_batch, std::nullopt);
  const auto batched = parse_llama_bench_json(R"([{"n_prompt":0,"n_gen":16,)" + config +
                                              R"("n_batch":2048,"model_size":1,"model_n_params":1,"avg_ts":10.0}])");
  ASSERT_TRUE(batched.has_value());
  EXPECT_EQ(batched->at(0).n_batch, 2048u);
}

}  // namespace
}  // namespace quenrith::runtime
