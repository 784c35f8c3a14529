#include "optimizer/measurement/timing/bench_halving.hpp"

#include <gtest/gtest.h>

#include "optimizer/measurement/testing/fake_llama_bench.hpp"

namespace quenrith::optimizer {
namespace {

using testing::FakeBench;

struct Harness {
  FakeBench bench;
  std::vector<BenchCandidate> candidates;

  BenchHalvingOutcome run(const Workload& workload, HalvingSettings settings, BenchHalvingOutcome start = {}) {
    const RunBenchCall call = [this](const std::vector<std::string>& args) { return bench(args); };
    const std::function<double()> now = [this] { return bench.clock; };
    return bench_halving(candidates, workload, settings, call, now, std::move(start));
  }
};

// Two files, two thread counts each. q8 on 2 threads processes prompts fastest; q4 on 2 threads
// generates fastest.
Harness two_files() {
  Harness h;
  h.bench.rates = {{{"q8.gguf", 1}, {100.0, 10.0}},
                   {{"q8.gguf", 2}, {400.0, 12.0}},
                   {{"q4.gguf", 1}, {80.0, 20.0}},
                   {{"q4.gguf", 2}, {150.0, 30.0}}};
  h.candidates = {{"q8.gguf", {1, 0, {}}}, {"q8.gguf", {2, 0, {}}}, {"q4.gguf", {1, 0, {}}}, {"q4.gguf", {2, 0, {}}}};
  return h;
}

// The fastest request among the candidates measured in full.
std::size_t winner(const BenchHalvingOutcome& outcome) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < outcome.candidates.size(); ++i) {
    if (outcome.candidates[i].cut_early) continue;
    if (!best || median_request(outcome.candidates[i].timed)->total_ms <
                     median_request(outcome.candidates[*best].timed)->total_ms) {
      best = i;
    }
  }
  return best.value_or(outcome.candidates.size());
}

TEST(BenchHalving, TheWorkloadsRequestTimeDecides) {
  struct Case {
    const char* name;
    Workload workload;
    std::size_t winner;
    double first_token_ms, total_ms;
    std::size_t runner_up;  // the other configuration of round two
    std::size_t calls;
  };
  // Prompt-heavy: q8 on 2 threads (1024 / 400 = 2.56 s, + 16 / 12 = 1.333 s: 3.893 s) beats q4
  // on 2 threads (6.83 s + 0.53 s). Decoding-heavy: q4 on 2 threads (32 / 150 = 0.2133 s,
  // + 256 / 30 = 8.5333 s: 8.7467 s) beats q8 on 2 threads (0.08 s + 21.3 s). Round two has q4
  // on 2 threads beside the first (a call of its own), and q4 on 1 thread beside the second (the
  // same call).
  const Case cases[] = {{"prompt-heavy", {1024, 16, 0}, 1, 2560.0, 2560.0 + 16000.0 / 12.0, 3, 5},
                        {"decoding-heavy", {32, 256, 0}, 3, 32000.0 / 150.0, 32000.0 / 150.0 + 256000.0 / 30.0, 2, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h = two_files();
    const BenchHalvingOutcome outcome = h.run(c.workload, HalvingSettings{.budget_s = 1000, .repetitions = 3});
    EXPECT_FALSE(outcome.budget_exhausted);
    EXPECT_EQ(winner(outcome), c.winner);
    const BenchRuns& won = outcome.candidates[c.winner];
    EXPECT_EQ(won.timed.size(), 3u);  // one a round
    EXPECT_FALSE(won.cut_early);
    EXPECT_EQ(won.batch, 2048u);  // as llama-bench printed it
    const auto median = median_request(won.timed);
    ASSERT_TRUE(median.has_value());
    // The median of three noisy repetitions: the rates themselves.
    EXPECT_DOUBLE_EQ(median->total_ms, c.total_ms);
    EXPECT_DOUBLE_EQ(median->time_to_first_token_ms, c.first_token_ms);
    // Round one: one llama-bench per file, both thread counts in it, once each.
    ASSERT_GE(h.bench.calls.size(), 2u);
    for (std::size_t call = 0; call < 2; ++call) {
      EXPECT_EQ(FakeBench::after(h.bench.calls[call], "-t"), "1,2");
      EXPECT_EQ(FakeBench::after(h.bench.calls[call], "-r"), "1");
    }
    // Round two: the better half up to two runs each, a call per file; round three: the last
    // contender up to three.
    ASSERT_EQ(h.bench.calls.size(), c.calls);
    for (std::size_t call = 2; call < c.calls; ++call) EXPECT_EQ(FakeBench::after(h.bench.calls[call], "-r"), "1");
    EXPECT_EQ(outcome.candidates[c.runner_up].timed.size(), 2u);
    EXPECT_TRUE(outcome.candidates[c.runner_up].cut_early);
  }
}

// Two configurations 3% apart, and noise of 6%. Round one runs q4.gguf's call first, so its two
// configurations are the stand-in's first and second, q8.gguf's the third and fourth: q4 on 2
// threads, truly the fastest at 30 tokens/s, runs at 30 x 0.94 = 28.2, and q8 on 1 thread at
// 29 x 1.06 = 30.74, ahead. Yet the truly faster goes on, is measured in full, and is chosen at
// the median of its three runs. Decoding-heavy: 32 / 400 = 0.08 s to the first token, + 256 / 30
// = 8.5333 s.
TEST(BenchHalving, NoiseInRoundOneDoesNotLoseTheFastest) {
  Harness h;
  h.bench.rates = {{{"q8.gguf", 1}, {400.0, 29.0}},
                   {{"q8.gguf", 2}, {400.0, 12.0}},
                   {{"q4.gguf", 1}, {400.0, 10.0}},
                   {{"q4.gguf", 2}, {400.0, 30.0}}};
  h.candidates = {{"q8.gguf", {1, 0, {}}}, {"q8.gguf", {2, 0, {}}}, {"q4.gguf", {1, 0, {}}}, {"q4.gguf", {2, 0, {}}}};
  const Workload workload{32, 256, 0};
  const BenchHalvingOutcome outcome = h.run(workload, HalvingSettings{.budget_s = 1000, .repetitions = 3});
  ASSERT_FALSE(outcome.candidates[0].timed.empty());
  ASSERT_EQ(outcome.candidates[3].timed.size(), 3u);
  // Round one as the noise ranked it, prompts at 400 x 1.06 and 400 x 0.94: 32000 / 424 + 256000
  // / 30.74 = 8403.4 ms against 32000 / 376 + 256000 / 28.2 = 9163.1.
  EXPECT_NEAR(outcome.candidates[0].timed[0].total_ms, 32000.0 / 424.0 + 256000.0 / 30.74, 1e-6);
  EXPECT_NEAR(outcome.candidates[3].timed[0].total_ms, 32000.0 / 376.0 + 256000.0 / 28.2, 1e-6);
  EXPECT_EQ(winner(outcome), 3u);
  EXPECT_DOUBLE_EQ(median_request(outcome.candidates[3].timed)->total_ms, 80.0 + 256000.0 / 30.0);
}

TEST(BenchHalving, TheProtectedConfigurationIsMeasuredInFull) {
  Harness h = two_files();
  const BenchHalvingOutcome outcome =
      h.run(Workload{1024, 16, 0}, HalvingSettings{.budget_s = 1000, .repetitions = 3, .always_keep = 2});
  EXPECT_EQ(outcome.candidates[2].timed.size(), 3u);
  EXPECT_FALSE(outcome.candidates[2].cut_early);
  EXPECT_EQ(outcome.candidates[1].timed.size(), 3u);
  // The slowest contender left after round one; the other two went on.
  EXPECT_TRUE(outcome.candidates[0].cut_early);
  EXPECT_EQ(outcome.candidates[0].timed.size(), 1u);
}

TEST(BenchHalving, AFailedCallEndsItsConfigurationsOnly) {
  Harness h = two_files();
  h.bench.failing = {"q8.gguf"};
  const BenchHalvingOutcome outcome = h.run(Workload{1024, 16, 0}, HalvingSettings{.budget_s = 1000, .repetitions = 3});
  for (std::size_t i : {0u, 1u}) {
    ASSERT_TRUE(outcome.candidates[i].error.has_value());
    EXPECT_NE(outcome.candidates[i].error->chain_text().find("failed to load model"), std::string::npos);
    EXPECT_TRUE(outcome.candidates[i].timed.empty());
  }
  // q4 on 2 threads is the prompt-heavy request's best of what ran.
  EXPECT_EQ(winner(outcome), 3u);
}

// A call predicted to end after the budget is not made: here every configuration's repetition
// takes 10 s, so after round one (40 s) a call of one more repetition (10 s) does not fit in 45.
TEST(BenchHalving, TheBudgetIsKept) {
  Harness h = two_files();
  h.bench.seconds_per_run = 10.0;
  const BenchHalvingOutcome outcome = h.run(Workload{1024, 16, 0}, HalvingSettings{.budget_s = 45, .repetitions = 3});
  EXPECT_TRUE(outcome.budget_exhausted);
  EXPECT_EQ(h.bench.calls.size(), 2u);
  for (const BenchRuns& runs : outcome.candidates) {
    EXPECT_EQ(runs.timed.size(), 1u);
    EXPECT_TRUE(runs.cut_early);
  }
}

TEST(BenchHalving, AConfigurationLlamaBenchDidNotPrintIsAnError) {
  Harness h = two_files();
  h.bench.unprinted_flash = {"on"};
  h.candidates.push_back({"q4.gguf", {2, 0, LlamaKnobs{.flash_attention = true}}});
  const BenchHalvingOutcome outcome = h.run(Workload{32, 256, 0}, HalvingSettings{.budget_s = 1000, .repetitions = 3});
  ASSERT_TRUE(outcome.candidates[4].error.has_value());
  EXPECT_EQ(outcome.candidates[4].error->chain_text(), "llama-bench printed no test of this configuration");
  EXPECT_EQ(winner(outcome), 3u);
}

// A contender behind the better half whose median lies within a survivor's timed range goes on:
// one noisy run must not decide between the two. Here q8 on 2 threads ran 6.4 s and 21.3 s
// (median 13.9), q4 on 2 threads 15.1 s twice, q8 on 1 thread 16.0 s twice: inside the first's
// range, so it goes on beside them; q4 on 1 thread (51.2 s) does not.
TEST(BenchHalving, AContenderWithinASurvivorsRangeGoesOn) {
  Harness h = two_files();
  const Workload workload{32, 256, 0};
  BenchHalvingOutcome start;
  start.candidates.resize(4);
  const auto runs = [&](double first_gen, double second_gen) {
    return std::vector<RequestTime>{*request_time(workload, 400.0, first_gen), *request_time(workload, 400.0, second_gen)};
  };
  start.candidates[1].timed = runs(40.0, 12.0);
  start.candidates[3].timed = runs(17.0, 17.0);
  start.candidates[0].timed = runs(16.0, 16.0);
  start.candidates[2].timed = runs(5.0, 5.0);
  const BenchHalvingOutcome outcome = h.run(workload, HalvingSettings{.budget_s = 1000, .repetitions = 3}, start);
  EXPECT_EQ(outcome.candidates[0].timed.size(), 3u);
  EXPECT_FALSE(outcome.candidates[0].cut_early);
  EXPECT_EQ(outcome.candidates[2].timed.size(), 2u);
  EXPECT_TRUE(outcome.candidates[2].cut_early);
}

// What an earlier halving measured in full is ranked, never timed again, and its seconds per
// repetition still predict whether a call fits the budget.
TEST(BenchHalving, AStartCarriesEarlierRuns) {
  Harness h = two_files();
  const Workload workload{1024, 16, 0};
  BenchHalvingOutcome start;
  start.candidates.resize(4);
  start.candidates[1].timed.assign(3, *request_time(workload, 400.0, 12.0));
  const BenchHalvingOutcome outcome = h.run(workload, HalvingSettings{.budget_s = 1000, .repetitions = 3}, start);
  EXPECT_EQ(winner(outcome), 1u);
  EXPECT_EQ(outcome.candidates[1].timed.size(), 3u);
  for (const auto& call : h.bench.calls) {
    if (FakeBench::after(call, "-m") == "q8.gguf") {
      EXPECT_EQ(FakeBench::after(call, "-t"), "1");
    }
  }

  // 100 s a repetition so far: not even round one's first call fits in 50 s.
  Harness slow = two_files();
  start.call_seconds = 100.0;
  start.repetitions_timed = 1.0;
  const BenchHalvingOutcome stopped = slow.run(workload, HalvingSettings{.budget_s = 50, .repetitions = 3}, start);
  EXPECT_TRUE(stopped.budget_exhausted);
  EXPECT_TRUE(slow.bench.calls.empty());
  EXPECT_EQ(stopped.candidates[1].timed.size(), 3u);
}

}  // namespace
}  // namespace quenrith::optimizer
