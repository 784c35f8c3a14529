// The quality ladder: llama.cpp's quantisation kinds ordered from the least loss to the most
// (Q8_0, Q6_K, Q5_K_M, Q4_K_M+imatrix, Q4_K_M, Q4_K_S+imatrix, IQ4_NL, IQ4_XS, Q4_K_S, Q4_0,
// Q3_K_M+imatrix, Q3_K_M, IQ3_M), the order its published tables give. A model of other weights
// may order neighbours otherwise (a matrix helps little where the calibration text is unlike the
// model's own); scoring finds that out, as below. A quality budget cuts that ladder at one edge: every copy above it is within the
// budget, every copy below it over. The edge is found by bisection: score the middle copy of the
// undecided run, then go up or down, so six copies take about three scores, not six.
//
// A copy not scored is placed by order: within the budget when a coarser copy was scored within
// it, over when a finer one was scored over it. Two scored copies that contradict the order (a
// finer one over the budget, a coarser one within) leave the copies between them with evidence
// both ways: those are scored too. A copy whose scoring failed gives no evidence and is not scored
// again. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/enums.hpp"

namespace quenrith::optimizer {

// The ladder's kinds, the least loss first.
std::span<const core::QuantizationStrategy> quality_ladder();

// The place of `q` on the ladder; absent for a kind not on it (F16).
std::optional<std::size_t> ladder_rank(core::QuantizationStrategy q);

// `kinds` sorted by their place on the ladder, the kinds not on it dropped.
std::vector<core::QuantizationStrategy> on_ladder(std::vector<core::QuantizationStrategy> kinds);

// What is known of one rung (a copy) during the search.
enum class RungState {
  Unscored,  // no figure yet
  Within,    // scored at or under the budget
  Over,      // scored over the budget
  Failed,    // its scoring failed: no evidence either way
};

struct Rung {
  RungState state = RungState::Unscored;
  double mean_kld = 0.0;  // when scored
};

// Where an unscored rung stands by the scored ones.
enum class RungPlacement {
  Scored,         // its own figure decides
  WithinByOrder,  // a coarser copy is within the budget, no finer one over it
  OverByOrder,    // a finer copy is over the budget, no coarser one within it
  Contradicted,   // evidence both ways: the scored copies around it contradict the order
  Undecided,      // no evidence yet
  Failed,         // its scoring failed
};

// The placement of every rung; `rungs` in ladder order.
std::vector<RungPlacement> place_rungs(std::span<const Rung> rungs);

// The next rung to score: a contradicted one first (the finest), else the middle of the longest
// run of undecided rungs; absent when every rung is scored, placed by order or failed.
std::optional<std::size_t> next_rung_to_score(std::span<const Rung> rungs);

// The scored pairs that contradict the order: a finer rung over the budget above a coarser one
// within it, as (finer, coarser) indices.
std::vector<std::pair<std::size_t, std::size_t>> order_contradictions(std::span<const Rung> rungs);

// The nearest scored rungs around rung `i` (finer, coarser), for saying where a copy placed by
// order lies ("between Q6_K 0.0040 and Q5_K_M 0.0300").
std::pair<std::optional<std::size_t>, std::optional<std::size_t>> scored_neighbours(std::span<const Rung> rungs,
                                                                                    std::size_t i);

}  // namespace quenrith::optimizer
