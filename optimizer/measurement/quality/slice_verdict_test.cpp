#include "optimizer/measurement/quality/slice_verdict.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quenrith::optimizer {
namespace {

SliceScore slice(std::vector<double> chunks, double median = 0.01, double p99 = 0.1, double same_top = 90.0,
                 double ratio = 1.01) {
  SliceScore s;
  double sum = 0.0;
  for (double c : chunks) sum += c;
  s.chunk_klds = std::move(chunks);
  s.statistics.mean_kld = Estimate{sum / static_cast<double>(s.chunk_klds.size()), 0.0001};
  s.statistics.median_kld = median;
  s.statistics.p99_kld = p99;
  s.statistics.same_top_percent = Estimate{same_top, 0.5};
  s.statistics.ppl_ratio = Estimate{ratio, 0.001};
  return s;
}

TEST(SliceVerdict, FarFromTheBudgetOneSliceDecidesNearItTheWholeTextDoes) {
  struct Case {
    std::vector<double> chunks;
    bool whole;
    KldVerdict expected;
  };
  const std::vector<Case> cases{
      {{0.0011, 0.0013}, false, KldVerdict::Within},        // Q8_0 against 0.05
      {{0.29, 0.31}, false, KldVerdict::Over},              // Q3_K_M: chunks that agree
      {{0.28, 0.33}, false, KldVerdict::Undecided},         // two chunks far apart: a t of 12.7 reaches back
      {{0.28, 0.33, 0.30, 0.31}, false, KldVerdict::Over},  // a second slice settles it
      {{0.046, 0.047, 0.046, 0.047}, false, KldVerdict::Undecided},  // within 10 % of the budget
      {{0.046, 0.047, 0.046, 0.047}, true, KldVerdict::Within},      // the whole text: the mean decides
      {{0.052, 0.053}, true, KldVerdict::Over},
      {{0.001}, false, KldVerdict::Undecided},  // one chunk has no spread
      {{}, true, KldVerdict::Undecided},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kld_verdict(c.chunks, 0.0, 0.05, c.whole), c.expected) << c.chunks.size() << " chunks";
  }
}

TEST(SliceVerdict, TheToolsOwnErrorIsAFloorOnTheSpread) {
  // Two equal chunks have no spread; the tool's error of 0.003 still keeps 0.042 in doubt.
  EXPECT_EQ(kld_verdict(std::vector{0.042, 0.042}, 0.0, 0.05, false), KldVerdict::Within);
  EXPECT_EQ(kld_verdict(std::vector{0.042, 0.042}, 0.003, 0.05, false), KldVerdict::Undecided);
}

TEST(SliceVerdict, ASingleNoisyChunkDoesNotFlipTheVerdictOfTheWholeText) {
  // A copy within the budget on the whole text (mean 0.032) whose first slice holds a chunk far off.
  const std::vector<SliceScore> text{slice({0.020, 0.090}), slice({0.021, 0.022}), slice({0.023, 0.020}),
                                     slice({0.021, 0.039})};
  double sum = 0.0;
  for (const SliceScore& s : text) sum += s.chunk_klds[0] + s.chunk_klds[1];
  ASSERT_LT(sum / 8.0, 0.05);
  // Read slice by slice, stopping at the first clear verdict: it agrees with the whole text's.
  std::vector<SliceScore> read;
  KldVerdict verdict = KldVerdict::Undecided;
  for (const SliceScore& s : text) {
    read.push_back(s);
    verdict = slices_verdict(read, 0.05, read.size() == text.size());
    if (verdict != KldVerdict::Undecided) break;
  }
  EXPECT_EQ(verdict, KldVerdict::Within);
  EXPECT_GE(read.size(), 2u) << "the noisy slice alone decided nothing";
  // The same noise over a copy just over the budget never reads as within.
  const std::vector<SliceScore> over{slice({0.055, 0.010}), slice({0.060, 0.058}), slice({0.057, 0.061}),
                                     slice({0.059, 0.056})};
  read.clear();
  for (const SliceScore& s : over) {
    read.push_back(s);
    verdict = slices_verdict(read, 0.05, read.size() == over.size());
    if (verdict != KldVerdict::Undecided) break;
  }
  EXPECT_EQ(verdict, KldVerdict::Over);
}

TEST(SliceVerdict, CombinedFiguresWeighEveryChunkAlike) {
  const std::vector<SliceScore> slices{slice({0.01, 0.03}, 0.01, 0.2, 90.0, 1.02),
                                       slice({0.05, 0.07}, 0.03, 0.5, 80.0, 1.08)};
  const auto combined = combine_slices(slices);
  ASSERT_TRUE(combined);
  EXPECT_DOUBLE_EQ(combined->mean_kld.value, 0.04);
  // Spread of 0.01, 0.03, 0.05, 0.07: standard deviation 0.0258, over the root of 4.
  EXPECT_NEAR(*combined->mean_kld.error, 0.012910, 1e-6);
  EXPECT_DOUBLE_EQ(combined->median_kld, 0.02);
  EXPECT_DOUBLE_EQ(combined->p99_kld, 0.5);
  EXPECT_DOUBLE_EQ(combined->same_top_percent.value, 85.0);
  EXPECT_NEAR(combined->ppl_ratio.value, 1.049571, 1e-6);  // the root of 1.02 x 1.08 = 1.1016
  EXPECT_FALSE(combine_slices({}));
}

TEST(SliceVerdict, StudentTQuantiles) {
  EXPECT_DOUBLE_EQ(student_t_975(1), 12.706);
  EXPECT_DOUBLE_EQ(student_t_975(7), 2.365);
  EXPECT_DOUBLE_EQ(student_t_975(500), 1.96);
}

}  // namespace
}  // namespace quenrith::optimizer
