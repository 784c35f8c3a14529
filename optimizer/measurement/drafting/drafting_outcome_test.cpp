/*
 * Checks on hand-built timings, with no server started, how drafting rows are judged, chosen and
 * turned to and from JSON. Two helpers build the timings and rows; the tests pass them to
 * drafting_pays, choose_drafting, judge_agreement and the JSON functions. Each leader's undrafted
 * row is placed before its drafted ones, since those are weighed against it. Several tests change
 * one outcome and call choose_drafting again, so a call must replace what the call before it left
 * behind.
 */
#include "optimizer/measurement/drafting/drafting_outcome.hpp"

#include <gtest/gtest.h>

namespace quenrith::optimizer {
namespace {

using runtime::DraftKind;
using runtime::Drafting;

// The three times are whole-request milliseconds and should satisfy fastest <= median <= slowest,
// which the JSON reader also demands. The default of three runs gives a known spread; a test
// passes 1 to take that away.
ServerTiming timing(double fastest, double median, double slowest, std::uint32_t runs = 3) {
  ServerTiming t;
  t.median = RequestTime{.prompt_tokens_per_sec = 1000.0, .gen_tokens_per_sec = 100.0,
                         .time_to_first_token_ms = 10.0, .total_ms = median};
  t.fastest_total_ms = fastest;
  t.slowest_total_ms = slowest;
  t.runs = runs;
  // Every timing has the same tokens, so two rows agree unless a test changes one of them.
  t.tokens = {1, 2, 3, 4};
  return t;
}

// The leader number also picks the quantization, Q8_0 for the winner and Q4_0 otherwise, so that a
// verdict naming a copy shows which leader it means.
DraftingRow row(Drafting drafting, ServerTiming t, std::uint32_t leader = 0) {
  DraftingRow r;
  r.config = core::RuntimeConfig{core::RuntimeKind::LlamaCpp,
                                 leader == 0 ? core::QuantizationStrategy::Q8_0 : core::QuantizationStrategy::Q4_0, 4,
                                 512, 0};
  r.leader = leader;
  r.drafting = drafting;
  r.timing = std::move(t);
  return r;
}

const Drafting kNgram{.kind = DraftKind::Ngram, .draft_max = 64};
const Drafting kModel{.kind = DraftKind::Model, .draft_max = 8, .draft_model = "/m/draft.gguf"};

TEST(DraftingPays, OnlyFasterByMoreThanTheSpreadOfBothRows) {
  struct Case {
    const char* name;
    ServerTiming drafted;
    bool pays;
  };
  // The bound to beat is 95, the baseline's fastest run. A slowest drafted run of 80 clears it; 95
  // does not, because an equal time is not faster; 99 does not either, though its median of 90 is
  // below the baseline's 100. The single run of 50 is refused for its count alone.
  const ServerTiming baseline = timing(95, 100, 105);
  const Case cases[] = {
      {"clear of the baseline's fastest run", timing(70, 75, 80), true},
      {"its slowest run reaches the baseline's fastest", timing(70, 80, 95), false},
      {"faster median, overlapping runs", timing(80, 90, 99), false},
      {"slower", timing(110, 120, 130), false},
      {"one run only: no spread known", timing(50, 50, 50, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drafting_pays(baseline, c.drafted), c.pays);
  }
  // The count matters on the baseline's side too: 50 is far below 95, yet one baseline run gives
  // no spread to clear.
  EXPECT_FALSE(drafting_pays(timing(95, 100, 105, 1), timing(50, 50, 50)));
}

TEST(ChooseDrafting, TakesTheFastestRowThatPaysAndAgreesAndSaysWhatItBought) {
  DraftingOutcome outcome;
  outcome.rows = {row(Drafting{}, timing(95, 100, 105)), row(kNgram, timing(70, 75, 80)),
                  row(kModel, timing(55, 60, 65))};
  choose_drafting(outcome);
  // Both drafted rows pay, with slowest runs of 80 and 65 under 95, so this checks the pick
  // between them: medians of 75 and 60 ms.
  EXPECT_EQ(outcome.chosen, kModel);
  // The share is taken from the medians: (100 - 60) / 100 = 40%.
  EXPECT_EQ(outcome.verdict,
            "draft model draft.gguf (8 ahead) bought 40% of the request's time through llama-server: 60 ms against "
            "100 ms without (nothing drafted)");

  // A row whose tokens are not the model's greedy ones is never chosen, however fast.
  outcome.rows[2].agrees_with_baseline = false;
  // The n-gram row, at 75 ms, is the fastest one left that agrees, so one disqualified row must
  // not end the search.
  choose_drafting(outcome);
  EXPECT_EQ(outcome.chosen, kNgram);

  // Rows timed beside other work say so.
  outcome.disturbed_by = 3.5;
  // Other work on the machine changes the verdict's wording but not the choice.
  choose_drafting(outcome);
  EXPECT_EQ(outcome.chosen, kNgram);
  EXPECT_TRUE(outcome.verdict.ends_with(" (timed beside other work: 3.5 cores busy)")) << outcome.verdict;
  // Cleared because the verdict below is compared whole and would otherwise carry the suffix.
  outcome.disturbed_by.reset();

  // Within the spread: no drafting, and the verdict names what was tried.
  outcome.rows = {row(Drafting{}, timing(95, 100, 105)), row(kNgram, timing(90, 97, 104))};
  // 50 accepted of 200 drafted gives the 25% in the verdict.
  outcome.rows[1].timing.drafted = 200;
  outcome.rows[1].timing.accepted = 50;
  choose_drafting(outcome);
  // The slowest drafted run, 104, is above 95, so a median 3 ms lower is not enough. The n-gram
  // choice of the call before must be gone as well.
  EXPECT_EQ(outcome.chosen, Drafting{});
  EXPECT_EQ(outcome.verdict,
            "no drafting: none was faster than 100 ms without it by more than the rows' spread: ngram drafting (64 "
            "ahead) 97 ms (25% of 200 drafted tokens accepted)");
}

TEST(ChooseDrafting, TheRunnerUpTakesTheWinnersPlaceOnlyWithDraftingFasterThanTheWinnersBest) {
  DraftingOutcome outcome;
  // The winner (Q8_0) gains nothing from drafting; the runner-up (Q4_0) does.
  outcome.rows = {row(Drafting{}, timing(95, 100, 105)), row(kNgram, timing(96, 101, 106)),
                  row(Drafting{}, timing(110, 115, 120), 1), row(kNgram, timing(70, 75, 80), 1)};
  // The runner-up's drafted row passes two comparisons: its slowest run of 80 is under its own
  // baseline's 110 and under the winner's 95. The winner's n-gram row fails at once, 106 against
  // 95, so the winner's best is its undrafted row.
  choose_drafting(outcome);
  EXPECT_EQ(outcome.chosen_leader, 1u);
  EXPECT_EQ(outcome.chosen, kNgram);
  EXPECT_TRUE(outcome.verdict.starts_with("Q4_0 with ngram drafting (64 ahead) takes the winner's place: 75 ms for "
                                          "the request through llama-server against 100 ms for Q8_0 without drafting"))
      << outcome.verdict;

  // Faster than its own baseline, but not than the winner's best by more than the spread.
  outcome.rows[3].timing = timing(90, 96, 104);
  // With this slower baseline the runner-up's drafted row still pays at home, 104 under 130, so
  // only the comparison with the winner's 95 can refuse it.
  outcome.rows[2].timing = timing(130, 135, 140);
  choose_drafting(outcome);
  // Leader 1 was chosen by the call before, so this also checks that the number goes back to 0.
  EXPECT_EQ(outcome.chosen_leader, 0u);
  EXPECT_EQ(outcome.chosen, Drafting{});
  EXPECT_TRUE(outcome.verdict.ends_with(
      "; the runner-up Q4_0 with ngram drafting (64 ahead): 96 ms, not faster by more than the rows' spread"))
      << outcome.verdict;

  // Faster without drafting is llama-bench's ranking to make, not the server's.
  outcome.rows = {row(Drafting{}, timing(95, 100, 105)), row(Drafting{}, timing(50, 55, 60), 1)};
  choose_drafting(outcome);
  EXPECT_EQ(outcome.chosen_leader, 0u);

  // Tokens that are not the runner-up's greedy ones never take the place.
  outcome.rows = {row(Drafting{}, timing(95, 100, 105)), row(Drafting{}, timing(110, 115, 120), 1),
                  row(kNgram, timing(70, 75, 80), 1)};
  // The times alone would win, 80 against both 110 and 95, so the flag is what decides.
  outcome.rows[2].agrees_with_baseline = false;
  choose_drafting(outcome);
  EXPECT_EQ(outcome.chosen_leader, 0u);
}

TEST(JudgeAgreement, SameTokensOrTheSameUntilANearTieOfTheTwoLikeliest) {
  using runtime::TokenChoice;
  struct Case {
    const char* name;
    std::vector<std::int32_t> tokens;
    std::optional<TokenChoice> choice;  // the model's two likeliest where they differ
    // Counted from zero: 1 2 9 9 parts from 1 2 3 4 at place 2.
    std::optional<std::uint32_t> first_difference;
    bool agrees;
  };
  // The baseline generated 1 2 3 4.
  const Case cases[] = {
      {"the same tokens", {1, 2, 3, 4}, std::nullopt, std::nullopt, true},
      {"the runner-up of a near-tie", {1, 2, 9, 9}, TokenChoice{3, -1.0, 9, -1.01}, 2, true},
      {"a near-tie turned the other way", {1, 2, 9, 9}, TokenChoice{9, -1.0, 3, -1.01}, 2, true},
      {"the runner-up where the model was sure", {1, 2, 9, 9}, TokenChoice{3, -0.1, 9, -3.0}, 2, false},
      {"a token that is neither of the two likeliest", {1, 2, 8, 9}, TokenChoice{3, -1.0, 9, -1.01}, 2, false},
      {"the two likeliest unknown there", {1, 2, 9, 9}, std::nullopt, 2, false},
      {"fewer tokens", {1, 2}, TokenChoice{3, -1.0, 9, -1.01}, 2, false},
  };
  // The choices hold token and log-probability pairs. A lead of -1.0 - (-1.01) = 0.01 nats lies
  // within kNearTieNats (0.05), while -0.1 - (-3.0) = 2.9 does not. The pair may stand in either
  // order, but both differing tokens must be in it. A run that ends early has no token at place 2
  // to find there.
  const ServerTiming baseline = timing(95, 100, 105);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new row for each case, since judge_agreement writes its findings into the row.
    DraftingRow r = row(kNgram, timing(70, 75, 80));
    r.timing.tokens = c.tokens;
    judge_agreement(r, baseline, c.choice);
    EXPECT_EQ(r.first_difference, c.first_difference);
    EXPECT_EQ(r.agrees_with_baseline, c.agrees);
  }
  // Runs of the row that disagree among themselves never agree.
  DraftingRow r = row(kNgram, timing(70, 75, 80));
  // The tokens still equal the baseline's, so this flag alone must cause the refusal.
  r.timing.same_tokens = false;
  judge_agreement(r, baseline, std::nullopt);
  EXPECT_FALSE(r.agrees_with_baseline);
}

TEST(DraftingOutcomeJson, RoundTripsAndRefusesImplausibleRows) {
  DraftingOutcome outcome;
  outcome.rows = {row(Drafting{}, timing(95, 100, 105)), row(kModel, timing(55, 60, 65))};
  outcome.rows[1].timing.drafted = 300;
  outcome.rows[1].timing.accepted = 120;
  // Set by hand, as judge_agreement is not run here; the values only have to survive the round
  // trip.
  outcome.rows[1].first_difference = 2;
  outcome.rows[1].margin_at_difference = 0.01;
  outcome.draft_model = "/m/draft.gguf";
  choose_drafting(outcome);
  const core::JsonValue json = to_json_value(outcome);
  EXPECT_EQ(json["rows"][1]["tool"], "llama-server");
  // 120 accepted of 300 drafted is 0.4. The baseline drafted nothing, so its rate is null and not
  // 0.
  EXPECT_DOUBLE_EQ(json["rows"][1]["acceptance_rate"].get<double>(), 0.4);
  EXPECT_TRUE(json["rows"][0]["acceptance_rate"].is_null());
  const auto back = drafting_outcome_from_json(json);
  ASSERT_TRUE(back.has_value()) << back.error().chain_text();
  // Compared as JSON because the tokens are not written out, so the structs themselves would
  // differ.
  EXPECT_EQ(to_json_value(*back), json);
  EXPECT_EQ(back->chosen, kModel);
  // Kept before the runner-up was timed: the winner's rows, without leaders.
  core::JsonValue kept = json;
  kept.erase("chosen_leader");
  // A row without a leader must read as the winner's; both rows here are, so the first still
  // serves as the second's baseline.
  for (core::JsonValue& r : kept["rows"]) r.erase("leader");
  ASSERT_TRUE(drafting_outcome_from_json(kept).has_value());
  EXPECT_EQ(drafting_outcome_from_json(kept)->chosen_leader, 0u);

  struct Case {
    const char* name;
    const char* key;
    core::JsonValue value;
  };
  const Case cases[] = {
      {"accepted more than drafted", "accepted", 301},
      {"a median outside the runs' range", "total_ms", 200.0},
      {"a negative time", "fastest_total_ms", -1.0},
      {"an unknown drafting kind", "drafting", "lookahead"},
      {"no runs", "runs", 0},
      {"a leader past the runner-up", "leader", kDraftingLeaders},
      {"a leader's row without its baseline", "leader", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the good JSON and spoils one field of the drafted row, so a refusal
    // can come from that field alone. The values sit against that row's own figures: 301 accepted
    // of 300 drafted, or a median of 200 ms where the runs span 55 to 65.
    core::JsonValue bad = json;
    bad["rows"][1][c.key] = c.value;
    EXPECT_FALSE(drafting_outcome_from_json(bad).has_value());
  }
  // A missing count is refused, not read as zero.
  core::JsonValue missing = json;
  missing["rows"][1].erase("drafted");
  EXPECT_FALSE(drafting_outcome_from_json(missing).has_value());
}

}  // namespace
}  // namespace quenrith::optimizer
