/*
 * Checks parse_llama_bench_json against a recorded output and against small hand-written texts,
 * for the rate it picks and for the input it must refuse.
 */
#include "optimizer/kernel_probe/llama_bench_output.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quenrith::optimizer {
namespace {

// Real `llama-bench -p 8 -n 4 -r 2 -o json` output: a prompt test, then a generation test.
std::string fixture() {
  // A file that cannot be opened yields an empty text, which the parser refuses, so the first
  // assertion of the test reports it.
  std::ifstream in(std::string(QUENRITH_SOURCE_DIR) + "/tests/data/llama-bench-output.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ParseLlamaBenchJson, ThePromptAndGenerationTestsWithTheirMedians) {
  const auto tests = parse_llama_bench_json(fixture());
  ASSERT_TRUE(tests.has_value()) << tests.error().chain_text();
  ASSERT_EQ(tests->size(), 2u);
  EXPECT_EQ((*tests)[0].n_prompt, 8u);
  EXPECT_EQ((*tests)[0].n_gen, 0u);
  EXPECT_EQ((*tests)[0].model_size, 434432u);
  EXPECT_EQ((*tests)[0].model_n_params, 108608u);
  // The median of two samples is their mean.
  EXPECT_DOUBLE_EQ((*tests)[0].tokens_per_sec, (21814.5 + 69685.2) / 2);
  EXPECT_EQ((*tests)[1].n_prompt, 0u);
  EXPECT_EQ((*tests)[1].n_gen, 4u);
  EXPECT_DOUBLE_EQ((*tests)[1].tokens_per_sec, (20405.8 + 23702.4) / 2);
}

TEST(ParseLlamaBenchJson, TheMedianOfOddSamplesOrTheMeanWithout) {
  const std::string head = R"([{"n_prompt":0,"n_gen":16,"model_size":1000,"model_n_params":500,)";
  struct Case {
    std::string rates;
    double tokens_per_sec;
  };
  // The mean of 11.0 differs from the median on purpose: 30, 10 and 12 sort to 10, 12, 30 and give
  // 12.0, so the result shows which of the two was used.
  const Case cases[] = {
      {R"("avg_ts":11.0,"samples_ts":[30.0,10.0,12.0])", 12.0},
      {R"("avg_ts":11.0,"samples_ts":[])", 11.0},
      {R"("avg_ts":11.0)", 11.0},
  };
  for (const Case& c : cases) {
    // The log line in front makes each case also cover the skipping of text before the list.
    const auto tests = parse_llama_bench_json("llama log line\n" + head + c.rates + "}]");
    ASSERT_TRUE(tests.has_value()) << c.rates << ": " << tests.error().chain_text();
    EXPECT_DOUBLE_EQ(tests->at(0).tokens_per_sec, c.tokens_per_sec) << c.rates;
  }
}

TEST(ParseLlamaBenchJson, WhatIsNoTestIsTheError) {
  // The later cases each break one thing: a missing count, no rate at all, a zero among the
  // samples, a negative count and an entry that is no object.
  const char* cases[] = {
      "",
      "error: failed to load model",
      "[]",
      R"({"n_prompt":0})",
      R"([{"n_gen":16,"model_size":1,"model_n_params":1,"avg_ts":10.0}])",
      R"([{"n_prompt":0,"n_gen":16,"model_size":1,"model_n_params":1}])",
      R"([{"n_prompt":0,"n_gen":16,"model_size":1,"model_n_params":1,"samples_ts":[10.0,0.0]}])",
      R"([{"n_prompt":0,"n_gen":-1,"model_size":1,"model_n_params":1,"avg_ts":10.0}])",
      R"([5])",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_llama_bench_json(text).has_value()) << text;
}

}  // namespace
}  // namespace quenrith::optimizer
