// DraftingOutcome: what drafting (speculative decoding) did for a measurement's winner, timed
// through llama-server, and its JSON form.
//
// The rows are the leaders' request through llama-server, leader by leader (the winner first,
// then the runner-up): first without drafting (the baseline that leader's rows are compared
// with: the same tool, so the server's own costs cancel), then each drafting kind tried. Within a
// leader, drafting is chosen only where a row is faster than its baseline by more than both rows'
// spread (`drafting_pays`); the fastest such row is the leader's best. A later leader takes the
// winner's place only with drafting, and only where its drafted row beats the winner's best the
// same way: llama-bench ranked the leaders, and a copy's drafting is what it cannot see. Reading the JSON back
// accepts only whole rows whose figures lie within their physical bounds
// (core/plausible_figures.hpp). Plain values; pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "core/records.hpp"
#include "optimizer/measurement/drafting/server_timing.hpp"
#include "runtime/drafting.hpp"
#include "runtime/llama_server.hpp"

namespace quenrith::optimizer {

// The leaders timed with drafting: the winner and the runner-up (the fastest row of another copy).
inline constexpr std::uint32_t kDraftingLeaders = 2;

struct DraftingRow {
  core::RuntimeConfig config;  // the copy and its threads
  std::uint32_t leader = 0;    // whose row: 0 the winner, 1 the runner-up
  runtime::Drafting drafting;
  ServerTiming timing;         // its tokens and margins are not kept in the JSON form
  // Where its tokens first differ from the baseline's, and the baseline's lead there in nats.
  std::optional<std::uint32_t> first_difference;
  std::optional<double> margin_at_difference;
  bool agrees_with_baseline = true;  // the same tokens, or the same until a near-tie
};

// A lead over the runner-up this small is a near-tie that the order of a sum can turn: checking
// drafted tokens in a batch adds in another order than one token at a time does. On the small
// sample a lead of 0.011 nats turned; leads that turn are this small, whatever drafted.
inline constexpr double kNearTieNats = 0.05;

// Where two generations first differ (the shorter one's end counts); absent when they are equal.
std::optional<std::size_t> first_difference(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b);

// Judges `row` against the baseline: greedy decoding with drafting must give the same tokens,
// except from a near-tie on: where they first differ, the two tokens must be the model's two
// likeliest (`choice`, the baseline's at that place) within kNearTieNats. A difference anywhere
// else, or one whose choice is unknown, means the drafted run is not the model's greedy run.
void judge_agreement(DraftingRow& row, const ServerTiming& baseline, const std::optional<runtime::TokenChoice>& choice);

struct DraftingOutcome {
  std::vector<DraftingRow> rows;  // the baseline (no drafting) first
  runtime::Drafting chosen{};     // DraftKind::None unless drafting pays
  std::uint32_t chosen_leader = 0;  // the leader whose row is chosen
  std::string verdict;            // what drafting bought, or why it is not taken
  std::optional<std::filesystem::path> draft_model;  // the draft model the caller named
  std::optional<std::filesystem::path> text;         // the caller's text; absent: the package's
  // Cores other work kept busy while the rows were timed, when more than kDisturbingBusyCores:
  // the verdict says so and the report is marked as measured beside other work (never kept).
  std::optional<double> disturbed_by;
};

// Whether `drafted` beats `baseline` by more than the spread: its slowest timed request faster
// than the baseline's fastest, each with at least two timed requests.
bool drafting_pays(const ServerTiming& baseline, const ServerTiming& drafted);

// Chooses among `outcome.rows` and says so (`chosen`, `chosen_leader`, `verdict`).
void choose_drafting(DraftingOutcome& outcome);

core::JsonValue to_json_value(const DraftingOutcome& outcome);
core::Result<DraftingOutcome> drafting_outcome_from_json(const core::JsonValue& value);

}  // namespace quenrith::optimizer
