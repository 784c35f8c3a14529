#include "optimizer/measurement/quality/quality_gate.hpp"

#include <gtest/gtest.h>

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;

CopyQuality entry(QuantizationStrategy quantization, QualityStanding standing) {
  CopyQuality copy;
  copy.quantization = quantization;
  copy.standing = standing;
  return copy;
}

// Q3_K_M, scored within the budget, is predicted at 100 tokens/s: a copy within the budget by
// order below half of that (under 50) cannot win and is skipped; one at 50 or above, one without a
// prediction, and copies of any other standing keep theirs.
TEST(SkipHopeless, ACopyWithinByOrderAtLessThanHalfTheFastestIsSkipped) {
  struct Case {
    const char* name;
    QualityStanding standing;
    std::optional<double> speed;
    QualityStanding after;
  };
  const Case cases[] = {
      {"within by order, at 49", QualityStanding::WithinByOrder, 49.0, QualityStanding::Skipped},
      {"within by order, at half", QualityStanding::WithinByOrder, 50.0, QualityStanding::WithinByOrder},
      {"within by order, unpredicted", QualityStanding::WithinByOrder, std::nullopt, QualityStanding::WithinByOrder},
      {"scored within, at 10", QualityStanding::Within, 10.0, QualityStanding::Within},
      {"the source, at 10", QualityStanding::Source, 10.0, QualityStanding::Source},
      {"unknown, at 10", QualityStanding::Unknown, 10.0, QualityStanding::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CopyQuality> judged = {entry(QuantizationStrategy::Q3_K_M, QualityStanding::Within),
                                       entry(QuantizationStrategy::Q8_0, c.standing)};
    std::map<QuantizationStrategy, double> speeds = {{QuantizationStrategy::Q3_K_M, 100.0}};
    if (c.speed) speeds[QuantizationStrategy::Q8_0] = *c.speed;
    skip_hopeless(judged, speeds);
    EXPECT_EQ(judged[0].standing, QualityStanding::Within);
    EXPECT_EQ(judged[1].standing, c.after);
    if (c.after == QualityStanding::Skipped) {
      EXPECT_EQ(judged[1].reason, "predicted at 49.0 tokens/s, below 0.50 of Q3_K_M's 100.0, which may win");
    } else {
      EXPECT_EQ(judged[1].reason, "");
    }
  }
}

// Only a copy that may win sets the pace: Q3_K_M, over the budget though predicted at 300 tokens/s,
// does not make Q8_0 at 120 hopeless; Q4_0 within by order at 250 does.
TEST(SkipHopeless, TheFastestIsAmongTheCopiesThatMayWin) {
  std::vector<CopyQuality> judged = {entry(QuantizationStrategy::Q3_K_M, QualityStanding::Over),
                                     entry(QuantizationStrategy::Q8_0, QualityStanding::WithinByOrder)};
  const std::map<QuantizationStrategy, double> speeds = {{QuantizationStrategy::Q3_K_M, 300.0},
                                                         {QuantizationStrategy::Q8_0, 120.0},
                                                         {QuantizationStrategy::Q4_0, 250.0}};
  skip_hopeless(judged, speeds);
  EXPECT_EQ(judged[0].standing, QualityStanding::Over);
  EXPECT_EQ(judged[1].standing, QualityStanding::WithinByOrder);

  judged.push_back(entry(QuantizationStrategy::Q4_0, QualityStanding::WithinByOrder));
  skip_hopeless(judged, speeds);
  EXPECT_EQ(judged[1].standing, QualityStanding::Skipped);
  EXPECT_EQ(judged[1].reason, "predicted at 120.0 tokens/s, below 0.50 of Q4_0's 250.0, which may win");
  EXPECT_EQ(judged[2].standing, QualityStanding::WithinByOrder);
}

// Without predictions nothing is skipped.
TEST(SkipHopeless, NoPredictionsSkipNothing) {
  std::vector<CopyQuality> judged = {entry(QuantizationStrategy::Q3_K_M, QualityStanding::Within),
                                     entry(QuantizationStrategy::Q8_0, QualityStanding::WithinByOrder)};
  skip_hopeless(judged, {});
  EXPECT_EQ(judged[1].standing, QualityStanding::WithinByOrder);
}

}  // namespace
}  // namespace quenrith::optimizer
