/*
 * Turns a partly scored ladder of copies into the next copy worth scoring. place_rungs() works out
 * from the scored rungs what is known of the rest, and next_rung_to_score() picks from those
 * placements; the caller records the outcome in its own rungs and asks again until nothing comes
 * back. No search state is kept here, so placements are worked out afresh from the span on each
 * call. Rung indices are positions in that span, finest first, not places on kLadder.
 */
#include "optimizer/measurement/quality/quality_ladder.hpp"

#include <algorithm>
#include <array>

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;

// Least loss first, as llama.cpp's table for Llama 3 8B ranks them by mean KL divergence (Q4_K_M
// with a matrix 0.028, without 0.031; Q4_K_S with one 0.032; IQ4_NL 0.036; IQ4_XS 0.036; Q4_K_S
// without 0.043; Q4_0 0.072; Q3_K_M with 0.084, without 0.102; IQ3_M 0.103).
constexpr std::array kLadder{
    QuantizationStrategy::Q8_0,           QuantizationStrategy::Q6_K,   QuantizationStrategy::Q5_K_M,
    QuantizationStrategy::Q4_K_M_imatrix, QuantizationStrategy::Q4_K_M, QuantizationStrategy::Q4_K_S_imatrix,
    QuantizationStrategy::IQ4_NL,         QuantizationStrategy::IQ4_XS, QuantizationStrategy::Q4_K_S,
    QuantizationStrategy::Q4_0,           QuantizationStrategy::Q3_K_M_imatrix, QuantizationStrategy::Q3_K_M,
    QuantizationStrategy::IQ3_M};

}  // namespace

std::span<const QuantizationStrategy> quality_ladder() { return kLadder; }

// A linear search whose result is the index in kLadder, so a smaller rank means less loss: Q8_0
// has rank 0, Q4_K_M_imatrix 3 and Q4_K_M 4.
std::optional<std::size_t> ladder_rank(QuantizationStrategy q) {
  const auto found = std::find(kLadder.begin(), kLadder.end(), q);
  if (found == kLadder.end()) return std::nullopt;
  return static_cast<std::size_t>(found - kLadder.begin());
}

std::vector<QuantizationStrategy> on_ladder(std::vector<QuantizationStrategy> kinds) {
  // Must come before the sort, whose comparison dereferences the rank of every kind it is given.
  std::erase_if(kinds, [](QuantizationStrategy q) { return !ladder_rank(q); });
  std::sort(kinds.begin(), kinds.end(), [](QuantizationStrategy a, QuantizationStrategy b) {
    return *ladder_rank(a) < *ladder_rank(b);
  });
  // Equal kinds have equal ranks, so the sort has put duplicates side by side, as std::unique
  // needs.
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return kinds;
}

std::vector<RungPlacement> place_rungs(std::span<const Rung> rungs) {
  std::vector<RungPlacement> placed(rungs.size(), RungPlacement::Undecided);
  for (std::size_t i = 0; i < rungs.size(); ++i) {
    if (rungs[i].state == RungState::Within || rungs[i].state == RungState::Over) {
      placed[i] = RungPlacement::Scored;
      continue;
    }
    if (rungs[i].state == RungState::Failed) {
      placed[i] = RungPlacement::Failed;
      continue;
    }
    // Both searches leave out rung i itself. The coarser range is empty for the last rung and the
    // finer one for rung 0, so neither end can be contradicted.
    const bool coarser_within = std::any_of(rungs.begin() + static_cast<std::ptrdiff_t>(i) + 1, rungs.end(),
                                            [](const Rung& r) { return r.state == RungState::Within; });
    const bool finer_over = std::any_of(rungs.begin(), rungs.begin() + static_cast<std::ptrdiff_t>(i),
                                        [](const Rung& r) { return r.state == RungState::Over; });
    if (coarser_within && finer_over) {
      placed[i] = RungPlacement::Contradicted;
    } else if (coarser_within) {
      placed[i] = RungPlacement::WithinByOrder;
    } else if (finer_over) {
      placed[i] = RungPlacement::OverByOrder;
    }
  }
  return placed;
}

std::optional<std::size_t> next_rung_to_score(std::span<const Rung> rungs) {
  const std::vector<RungPlacement> placed = place_rungs(rungs);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (placed[i] == RungPlacement::Contradicted) return i;
  }
  // Runs of undecided rungs; a failed rung neither breaks a run nor counts in it.
  std::vector<std::size_t> best;
  std::vector<std::size_t> current;
  // Runs one step past the last rung, so that a run reaching the end of the ladder is compared
  // with the best too.
  for (std::size_t i = 0; i <= placed.size(); ++i) {
    if (i < placed.size() && placed[i] == RungPlacement::Failed) continue;
    if (i < placed.size() && placed[i] == RungPlacement::Undecided) {
      current.push_back(i);
      continue;
    }
    if (current.size() > best.size()) best = current;
    current.clear();
  }
  if (best.empty()) return std::nullopt;
  // The finer of the two middles when the run is even: six undecided rungs give (6 - 1) / 2 = 2.
  // If rung 2 has failed, best holds 0, 1, 3, 4, 5, and its entry 2 is rung 3.
  return best[(best.size() - 1) / 2];
}

std::vector<std::pair<std::size_t, std::size_t>> order_contradictions(std::span<const Rung> rungs) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  for (std::size_t finer = 0; finer < rungs.size(); ++finer) {
    if (rungs[finer].state != RungState::Over) continue;
    // The two rungs need not be adjacent: with rung 1 over and rungs 2 and 3 within, the pairs are
    // (1, 2) and (1, 3).
    for (std::size_t coarser = finer + 1; coarser < rungs.size(); ++coarser) {
      if (rungs[coarser].state == RungState::Within) found.emplace_back(finer, coarser);
    }
  }
  return found;
}

std::pair<std::optional<std::size_t>, std::optional<std::size_t>> scored_neighbours(std::span<const Rung> rungs,
                                                                                    std::size_t i) {
  const auto scored = [&](std::size_t j) {
    return rungs[j].state == RungState::Within || rungs[j].state == RungState::Over;
  };
  std::pair<std::optional<std::size_t>, std::optional<std::size_t>> around;
  // The test precedes the decrement, so the unsigned j starts at i - 1 and ends at 0 without
  // wrapping; for i = 0 the body does not run.
  for (std::size_t j = i; j-- > 0;) {
    if (scored(j)) {
      around.first = j;
      break;
    }
  }
  for (std::size_t j = i + 1; j < rungs.size(); ++j) {
    if (scored(j)) {
      around.second = j;
      break;
    }
  }
  return around;
}

}  // namespace quenrith::optimizer
