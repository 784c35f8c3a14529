/*
 * Checks the three parsers against captured llama-perplexity output held in string constants. The
 * failure cases are mostly made by editing a copy of that output, so that each differs from a good
 * one in a single respect. Error texts are compared whole, which ties these tests to the exact
 * wording the parsers produce.
 */
#include "optimizer/measurement/quality/perplexity_output.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenrith::optimizer {
namespace {

// What llama-perplexity --kl-divergence printed on standard output for a Q8_0 copy (the
// token-probability block shortened).
constexpr std::string_view kQ8Statistics = R"(====== Perplexity statistics ======
Mean PPL(Q)                   : 269.912798 ±   0.005327
Mean PPL(base)                : 269.910885 ±   0.005326
Cor(ln(PPL(Q)), ln(PPL(base))): 100.01%
Mean ln(PPL(Q)/PPL(base))     :   0.000007 ±       -nan
Mean PPL(Q)/PPL(base)         :   1.000007 ±       -nan
Mean PPL(Q)-PPL(base)         :   0.001913 ±       -nan

====== KL divergence statistics ======
Mean    KLD:   0.001712 ±   0.000031
Maximum KLD:   0.091401
99.9%   KLD:   0.035011
99.0%   KLD:   0.012400
95.0%   KLD:   0.005100
90.0%   KLD:   0.003700
Median  KLD:   0.000950
10.0%   KLD:   0.000071
 5.0%   KLD:   0.000031
 1.0%   KLD:  -0.000001
 0.1%   KLD:  -0.000001
Minimum KLD:  -0.000001

====== Token probability statistics ======
Mean    Δp: -0.000 ± 0.000 %
RMS Δp    :  0.000 ± 0.000 %
Same top p: 92.019 ± 0.065 %
)";

// Reads the captured block from end to end. It covers names padded with several spaces, a value
// followed by a detached "%", and a ratio whose error is "-nan" while its value is kept.
TEST(KldStatistics, ReadsEveryFigureAndDropsANanError) {
  const auto statistics = parse_kld_statistics(kQ8Statistics);
  ASSERT_TRUE(statistics.has_value()) << statistics.error().message();
  EXPECT_DOUBLE_EQ(statistics->mean_kld.value, 0.001712);
  // Comparing the optional with a number also fails when the error is absent, so no separate check
  // for its presence is needed.
  EXPECT_EQ(statistics->mean_kld.error, 0.000031);
  EXPECT_DOUBLE_EQ(statistics->median_kld, 0.000950);
  EXPECT_DOUBLE_EQ(statistics->p99_kld, 0.012400);
  EXPECT_DOUBLE_EQ(statistics->same_top_percent.value, 92.019);
  EXPECT_EQ(statistics->same_top_percent.error, 0.065);
  EXPECT_DOUBLE_EQ(statistics->ppl_ratio.value, 1.000007);
  EXPECT_EQ(statistics->ppl_ratio.error, std::nullopt) << "'± -nan' is no error term";
  ASSERT_TRUE(statistics->base_ppl.has_value());
  EXPECT_DOUBLE_EQ(statistics->base_ppl->value, 269.910885);
}

// The name ends up on three lines: two that agree, then one reading 7.0. Keeping the last line
// instead of the first would return 7.0 and fail the test.
TEST(KldStatistics, TheFirstOfADoubledLineCounts) {
  std::string doubled(kQ8Statistics);
  doubled.insert(doubled.find("99.0%   KLD"), "99.0%   KLD:   0.012400\n");
  // This goes in just before the median line, which is after the genuine percentile line, so the
  // wrong value comes last.
  doubled.insert(doubled.find("Median  KLD"), "99.0%   KLD:   7.000000\n");
  const auto statistics = parse_kld_statistics(doubled);
  ASSERT_TRUE(statistics.has_value());
  EXPECT_DOUBLE_EQ(statistics->p99_kld, 0.012400);
}

// The names in the message follow the order in which the parser looks them up, not the order in
// which the tool prints them.
TEST(KldStatistics, MissingFiguresAreAClearError) {
  const struct {
    const char* name;
    std::string output;
    const char* missing;
  } cases[] = {
      {"nothing printed: under 100 tokens", "kl_divergence: 0.01 seconds per pass\n[1]269.9,\n",
       "Mean KLD, Median KLD, 99.0% KLD, Same top p, Mean PPL(Q)/PPL(base)"},
      {"cut after the KLD block",
       std::string(kQ8Statistics.substr(0, kQ8Statistics.find("====== Token"))), "Same top p"},
      {"a value that is not a number",
       [] {
         std::string text(kQ8Statistics);
         // The replacement is padded to the eight characters it overwrites, so the rest of the
         // line, its error term included, stays as it was. The line is still found by name; its
         // value is what makes it count as missing.
         text.replace(text.find("0.001712"), 8, "-nan    ");
         return text;
       }(),
       "Mean KLD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto statistics = parse_kld_statistics(c.output);
    ASSERT_FALSE(statistics.has_value());
    EXPECT_EQ(statistics.error().message(),
              std::string("llama-perplexity printed no KL divergence statistics (") + c.missing +
                  " missing); it prints none when fewer than 100 tokens were scored");
  }
}

// The marker stands in the middle of a line, behind a progress message and a second timestamp, and
// the error follows "+/-" rather than "±". A parser that expected the marker at the start of a
// line would fail here.
TEST(FinalPerplexity, ReadsTheEstimateFromALogLine) {
  const auto estimate = parse_final_perplexity(
      "0.00.074.461 I perplexity: calculating perplexity over 81 chunks, n_ctx=256\n"
      "0.04.099.990 I perplexity: 4.03 seconds per pass - ETA 1.49.232.128 I Final estimate: PPL = 270.4981 +/- "
      "0.02870\n");
  ASSERT_TRUE(estimate.has_value());
  EXPECT_DOUBLE_EQ(estimate->value, 270.4981);
  EXPECT_EQ(estimate->error, 0.02870);
  // Progress figures such as "[1]270.6" are not a final estimate, even though they are
  // perplexities.
  EXPECT_FALSE(parse_final_perplexity("[1]270.6,[2]270.5,\n").has_value());
  // Here the marker is present but no finite value follows it, so the parse still ends in an
  // error.
  EXPECT_FALSE(parse_final_perplexity("Final estimate: PPL = nan +/- nan\n").has_value());
}

// The chunk lines a real llama-perplexity --kl-divergence run printed for a Q4_K_M copy of the
// small sample over two chunks: running means, so the second chunk's own is 2 x 0.09593 - 0.10940.
constexpr std::string_view kChunkLines = R"(kl_divergence: computing over 2 chunks, n_ctx=512, batch_size=2048, n_seq=4
chunk             PPL               ln(PPL(Q)/PPL(base))          KL Divergence              Δp RMS            Same top p
   1    1408.8596 ±  130.2265      -0.09545 ±    0.02196       0.10940 ±    0.00058     0.105 ±  0.011 %    40.392 ±  3.079 %
   2     979.0070 ±   68.3388      -0.08685 ±    0.01416       0.09593 ±    0.00069     0.157 ±  0.016 %    42.941 ±  2.194 %
Mean    KLD:   0.095933 ±   0.000690
)";

// The captured text also holds a progress line, a column heading and a closing statistics line.
// None has the five "±" signs of a chunk line, so the result has two entries. The tolerance
// absorbs the rounding of the multiplication and subtraction.
TEST(ChunkKlds, EachChunksOwnMeanFromTheRunningMeans) {
  const auto chunks = parse_chunk_klds(kChunkLines);
  ASSERT_TRUE(chunks) << chunks.error().chain_text();
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_NEAR((*chunks)[0], 0.10940, 1e-9);
  EXPECT_NEAR((*chunks)[1], 0.08246, 1e-9);
}

TEST(ChunkKlds, NoChunkLinesOrChunksOutOfOrderAreErrors) {
  // The statistics block does contain "±", but no more than one on a line, so nothing in it passes
  // for a chunk line.
  const auto none = parse_chunk_klds(kQ8Statistics);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain_text(), "llama-perplexity printed no chunk lines");
  std::string skipped(kChunkLines);
  // Renumbers the second chunk to 3 and keeps the column width. One chunk has been accepted by
  // then, so 2 is due and the parser stops there.
  skipped.replace(skipped.find("   2    "), 8, "   3    ");
  const auto out_of_order = parse_chunk_klds(skipped);
  ASSERT_FALSE(out_of_order);
  EXPECT_EQ(out_of_order.error().chain_text(), "llama-perplexity printed chunk 3 where chunk 2 was due");
}

}  // namespace
}  // namespace quenrith::optimizer
