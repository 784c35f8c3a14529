#include "optimizer/measurement/quality/quality_ladder.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;

// Runs the bisection against true figures per rung: the rungs scored, in order.
std::vector<std::size_t> bisect(const std::vector<double>& kld, double budget, std::vector<Rung>& rungs,
                                const std::set<std::size_t>& failing = {}) {
  rungs.assign(kld.size(), Rung{});
  std::vector<std::size_t> scored;
  while (const auto next = next_rung_to_score(rungs)) {
    scored.push_back(*next);
    if (scored.size() > kld.size()) break;  // a search that repeats itself never ends
    if (failing.contains(*next)) {
      rungs[*next].state = RungState::Failed;
      continue;
    }
    rungs[*next] = Rung{kld[*next] <= budget ? RungState::Within : RungState::Over, kld[*next]};
  }
  return scored;
}

TEST(QualityLadder, OrdersTheKindsFromTheLeastLoss) {
  EXPECT_EQ(on_ladder({QuantizationStrategy::Q3_K_M, QuantizationStrategy::F16, QuantizationStrategy::Q8_0,
                       QuantizationStrategy::Q4_K_M, QuantizationStrategy::Q8_0}),
            (std::vector{QuantizationStrategy::Q8_0, QuantizationStrategy::Q4_K_M, QuantizationStrategy::Q3_K_M}));
  EXPECT_FALSE(ladder_rank(QuantizationStrategy::F16));
}

TEST(QualityLadder, BisectionFindsTheEdgeInAboutLog2OfTheCopies) {
  // Q8_0 .. Q3_K_M as the small sample gives them.
  const std::vector<double> kld{0.0012, 0.011, 0.041, 0.105, 0.196, 0.30};
  struct Case {
    double budget;
    std::vector<std::size_t> scored;
    std::vector<RungPlacement> placed;
  };
  using P = RungPlacement;
  const std::vector<Case> cases{
      // The middle (Q5_K_M) within, then Q4_0 over, then Q4_K_M over.
      {0.05, {2, 4, 3}, {P::WithinByOrder, P::WithinByOrder, P::Scored, P::Scored, P::Scored, P::OverByOrder}},
      // Q5_K_M over, then Q8_0 within, then Q6_K.
      {0.02, {2, 0, 1}, {P::Scored, P::Scored, P::Scored, P::OverByOrder, P::OverByOrder, P::OverByOrder}},
      // Every copy within: three scores, the last of the ladder among them.
      {1.0, {2, 4, 5}, {P::WithinByOrder, P::WithinByOrder, P::Scored, P::WithinByOrder, P::Scored, P::Scored}},
      // None within.
      {0.001, {2, 0}, {P::Scored, P::OverByOrder, P::Scored, P::OverByOrder, P::OverByOrder, P::OverByOrder}},
  };
  for (const Case& c : cases) {
    std::vector<Rung> rungs;
    EXPECT_EQ(bisect(kld, c.budget, rungs), c.scored) << "budget " << c.budget;
    EXPECT_EQ(place_rungs(rungs), c.placed) << "budget " << c.budget;
    EXPECT_TRUE(order_contradictions(rungs).empty());
  }
}

TEST(QualityLadder, ALadderOutOfOrderIsDetectedAndTheCopiesBetweenAreScored) {
  // Q6_K (rung 1) strays over the budget though Q5_K_M and Q4_K_M stay within it.
  const std::vector<double> kld{0.001, 0.09, 0.02, 0.04, 0.196, 0.30};
  std::vector<Rung> rungs;
  const auto scored = bisect(kld, 0.05, rungs);
  // Q5_K_M within, Q4_0 over, Q4_K_M within: Q8_0 and Q6_K within by order, never scored.
  EXPECT_EQ(scored, (std::vector<std::size_t>{2, 4, 3}));
  // Scoring Q6_K, as a winner about to be chosen would be, contradicts the order: Q8_0, finer
  // than a copy over the budget and coarser... is not between; nothing between Q6_K and Q5_K_M.
  rungs[1] = Rung{RungState::Over, 0.09};
  EXPECT_EQ(order_contradictions(rungs), (std::vector<std::pair<std::size_t, std::size_t>>{{1, 2}, {1, 3}}));
  EXPECT_EQ(place_rungs(rungs)[0], RungPlacement::WithinByOrder);

  // Scored Q8_0 over and Q4_0 within: the copies between them have evidence both ways and are
  // scored, the finest first.
  std::vector<Rung> contradicted(6);
  contradicted[0] = Rung{RungState::Over, 0.2};
  contradicted[4] = Rung{RungState::Within, 0.01};
  const auto placed = place_rungs(contradicted);
  EXPECT_EQ(placed[1], RungPlacement::Contradicted);
  EXPECT_EQ(placed[3], RungPlacement::Contradicted);
  EXPECT_EQ(placed[5], RungPlacement::OverByOrder);
  EXPECT_EQ(next_rung_to_score(contradicted), 1u);
}

TEST(QualityLadder, AFailedCopyGivesNoEvidenceAndIsNotScoredAgain) {
  const std::vector<double> kld{0.0012, 0.011, 0.041, 0.105, 0.196, 0.30};
  std::vector<Rung> rungs;
  const auto scored = bisect(kld, 0.05, rungs, {2});
  // Q5_K_M fails: the search goes on around it, and every copy ends placed or scored.
  EXPECT_EQ(std::count(scored.begin(), scored.end(), 2u), 1);
  const auto placed = place_rungs(rungs);
  EXPECT_EQ(placed[2], RungPlacement::Failed);
  EXPECT_EQ(std::count(placed.begin(), placed.end(), RungPlacement::Undecided), 0);
  EXPECT_EQ(placed[3], RungPlacement::Scored);  // Q4_K_M: the edge is still found
}

TEST(QualityLadder, ScoredNeighboursNameTheRungsEitherSide) {
  std::vector<Rung> rungs(6);
  rungs[1] = Rung{RungState::Within, 0.004};
  rungs[4] = Rung{RungState::Over, 0.2};
  EXPECT_EQ(scored_neighbours(rungs, 2), (std::pair<std::optional<std::size_t>, std::optional<std::size_t>>{1, 4}));
  EXPECT_EQ(scored_neighbours(rungs, 0).first, std::nullopt);
  EXPECT_EQ(scored_neighbours(rungs, 5).second, std::nullopt);
}

}  // namespace
}  // namespace quenrith::optimizer
