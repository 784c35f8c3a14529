/*
 * Tests the halving against a simulated machine, without real runs or waiting. Simulation hands
 * successive_halving a job that logs each call, moves a fake clock on and returns figures built
 * from the candidate's rate, together with a `now` that reads the same clock, so budgets and run
 * counts are exact. The tests then look at the outcome and at the log. summarise is tested on its
 * own with hand-made results.
 */
#include "optimizer/measurement/timing/successive_halving.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quenrith::optimizer {
namespace {

// A simulated machine: candidate i runs at rates[i] tokens/s and every run takes `seconds`.
struct Simulation {
  std::vector<double> rates = {};
  double seconds = 1.0;
  std::map<std::size_t, std::string> failing = {};  // candidate → the error its first run gives
  double clock = 0.0;
  std::vector<std::pair<std::size_t, RunKind>> log = {};

  HalvingOutcome run(const HalvingSettings& plan) {
    const RunCandidate job = [this](std::size_t i, RunKind kind) -> core::Result<core::BenchmarkResult> {
      // The call is logged and the clock moved before a failure is returned, so failed runs cost
      // time and show up in the log too.
      log.emplace_back(i, kind);
      clock += seconds;
      if (failing.contains(i)) return core::fail(failing[i]);
      return core::BenchmarkResult{rates[i], 1000.0 / rates[i], 10 * (i + 1)};
    };
    return successive_halving(rates.size(), plan, job, [this] { return clock; });
  }
  std::size_t timed_runs() const {
    std::size_t n = 0;
    for (const auto& [i, kind] : log) n += kind == RunKind::Timed;
    return n;
  }
};

// The winner is the candidate that lasted the most rounds and, among equals, has the higher median
// rate. The checks for empty runs come first because summarise gives nothing to dereference for
// them.
std::size_t best_of(const HalvingOutcome& outcome) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < outcome.candidates.size(); ++i) {
    const auto& a = outcome.candidates[i];
    const auto& b = outcome.candidates[best];
    if (a.rounds > b.rounds || (a.rounds == b.rounds && !a.timed.empty() && !b.timed.empty() &&
                                summarise(a.timed)->tokens_per_sec > summarise(b.timed)->tokens_per_sec)) {
      best = i;
    }
  }
  return best;
}

// The field goes 8, 4, 2, 1. Candidates 1, 3, 5 and 7 get a second round, 3 and 5 a third, where 3
// wins by 200 to 190; the timed runs add up to 8 + 8 + 6 = 22.
TEST(SuccessiveHalving, EveryCandidateOnceThenTheBetterHalfUntilOneHasItsRepetitions) {
  Simulation machine{.rates = {50, 120, 80, 200, 10, 190, 60, 150}};
  const HalvingOutcome outcome = machine.run({.budget_s = 1000, .repetitions = 3});
  EXPECT_FALSE(outcome.budget_exhausted);
  // Warm-up and one timed run each, in candidate order, before anything else.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(machine.log[2 * i], std::make_pair(i, RunKind::WarmUp));
    EXPECT_EQ(machine.log[2 * i + 1], std::make_pair(i, RunKind::Timed));
  }
  EXPECT_EQ(best_of(outcome), 3u);
  EXPECT_GE(outcome.candidates[3].timed.size(), 3u);
  EXPECT_FALSE(outcome.candidates[3].cut_early);
  // The slowest were dropped after their first run: cut early, one timed run.
  for (std::size_t slow : {0u, 4u, 6u}) {
    EXPECT_EQ(outcome.candidates[slow].timed.size(), 1u) << slow;
    EXPECT_TRUE(outcome.candidates[slow].cut_early) << slow;
  }
  // Far fewer runs than measuring everything in full (8 × 3 timed runs).
  EXPECT_LT(machine.timed_runs(), 24u);
}

// Six runs of 2 s end at 12 s; a seventh would end at 14 s, past the 13 s allowed, so candidate 3
// is never run.
TEST(SuccessiveHalving, TheBudgetIsKeptAndSaysWhenItCutTheMeasurementShort) {
  Simulation machine{.rates = {50, 120, 80, 200}, .seconds = 2.0};
  const HalvingOutcome outcome = machine.run({.budget_s = 13, .repetitions = 3});
  EXPECT_TRUE(outcome.budget_exhausted);
  EXPECT_LE(machine.clock, 13.0);
  EXPECT_EQ(machine.log.size(), 6u);  // three candidates warmed up and timed once; the fourth did not fit
  EXPECT_TRUE(outcome.candidates[3].timed.empty());
  EXPECT_TRUE(outcome.candidates[3].cut_early);
}

// The five unprotected candidates shrink to 3, 2 and 1 while candidate 1 stays in, which gives 6 +
// 8 + 9 = 23 timed runs.
TEST(SuccessiveHalving, AProtectedCandidateIsMeasuredInFullWhateverItsRate) {
  Simulation machine{.rates = {300, 20, 250, 200, 100, 90}};
  const HalvingOutcome outcome = machine.run({.budget_s = 1000, .repetitions = 3, .always_keep = 1});
  EXPECT_EQ(best_of(outcome), 0u);
  EXPECT_GE(outcome.candidates[1].timed.size(), 3u);
  EXPECT_FALSE(outcome.candidates[1].cut_early);
  EXPECT_LT(machine.timed_runs(), 30u);  // the halving ends; it does not run until the budget
}

// Candidate 1 fails in its warm-up, so only 0 and 2 go on; 2 has the better rate and gets one more
// timed run to reach 2.
TEST(SuccessiveHalving, AFailingCandidateStopsAtItsErrorAndTheOthersGoOn) {
  Simulation machine{.rates = {100, 200, 150}, .failing = {{1, "llama-completion exited non-zero: boom"}}};
  const HalvingOutcome outcome = machine.run({.budget_s = 1000, .repetitions = 2});
  ASSERT_TRUE(outcome.candidates[1].error.has_value());
  EXPECT_EQ(outcome.candidates[1].error->message(), "llama-completion exited non-zero: boom");
  EXPECT_TRUE(outcome.candidates[1].timed.empty());
  EXPECT_EQ(std::count(machine.log.begin(), machine.log.end(), std::make_pair(std::size_t{1}, RunKind::WarmUp)), 1);
  EXPECT_EQ(best_of(outcome), 2u);
  EXPECT_GE(outcome.candidates[2].timed.size(), 2u);
}

// One warm-up, one timed run and four more to reach 5 make 6 runs in all.
TEST(SuccessiveHalving, OneCandidateIsMeasuredItsRepetitionsAndNoMore) {
  Simulation machine{.rates = {42}};
  const HalvingOutcome outcome = machine.run({.budget_s = 1000, .repetitions = 5});
  EXPECT_EQ(outcome.candidates[0].timed.size(), 5u);
  EXPECT_EQ(machine.log.size(), 6u);
}

TEST(Summarise, MedianRatesAndLatenciesWithTheirSpread) {
  using R = core::BenchmarkResult;
  EXPECT_FALSE(summarise({}).has_value());
  const auto odd = summarise({R{100, 10, 5}, R{300, 3.3, 9}, R{200, 5, 7}});
  EXPECT_EQ(odd->tokens_per_sec, 200.0);
  EXPECT_EQ(odd->latency_ms, 5.0);
  EXPECT_EQ(odd->relative_spread, 1.0);
  EXPECT_EQ(odd->peak_memory_mb, 9u);
  // An even count takes the mean of the two middle values: (100 + 200) / 2 = 150.
  const auto even = summarise({R{100, 10, 1}, R{200, 5, 1}});
  EXPECT_EQ(even->tokens_per_sec, 150.0);
  EXPECT_EQ(even->latency_ms, 7.5);
  EXPECT_EQ(summarise({R{80, 12.5, 1}})->relative_spread, 0.0);
}

}  // namespace
}  // namespace quenrith::optimizer
