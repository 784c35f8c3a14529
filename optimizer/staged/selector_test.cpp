/*
 * Checks the selection rules and the diagnosis texts on hand-built outcomes, without running a
 * benchmark. Small builders make successful and failed outcomes whose configurations differ only
 * in thread count, which therefore serves as the identity of each outcome. The tables then feed
 * these to `select_best`, and to the functions that explain an empty result, and compare winners,
 * sink lines and messages exactly.
 */
#include "optimizer/staged/selector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/runtime_error.hpp"
#include "optimizer/test_support.hpp"

namespace quenrith::optimizer {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

core::RuntimeConfig config(std::uint32_t threads) {
  return {RuntimeKind::LlamaCpp, QuantizationStrategy::Q4_K_M, threads, 512, 0};
}

// The three figures go into BenchmarkResult in this order: throughput, latency in ms, peak memory.
// `ok(2, 30, 5, 9'001)` is thus 30 tok/s, 5 ms and 9,001 MB.
BenchmarkOutcome ok(std::uint32_t threads, double tps, double latency, std::uint64_t peak) {
  return {config(threads), core::BenchmarkResult{tps, latency, peak}};
}

BenchmarkOutcome failed(std::uint32_t threads, core::Error error) { return {config(threads), core::fail(std::move(error))}; }

// Its message reads "required binary '…' was not found in PATH", followed by the hint given here,
// which is the text the reasons test expects.
core::Error not_installed(const std::string& binary) {
  return core::Error(core::RuntimeError(core::NotInstalled{binary, "install " + binary}));
}

TEST(RamBudget, NinetyPercentOfAvailableTruncated) {
  EXPECT_EQ(ram_budget_mib(machine(4, SimdLevel::AVX2, std::nullopt, 10'000)), 9'000u);
  // Rounding to nearest would give 9,001 and let a result one megabyte too large through.
  EXPECT_EQ(ram_budget_mib(machine(4, SimdLevel::AVX2, std::nullopt, 10'001)), 9'000u);  // 9,000.9
  EXPECT_EQ(ram_budget_mib(machine(4, SimdLevel::AVX2, std::nullopt, 0)), 0u);
}

TEST(SelectBest, LimitsAndRanking) {
  // 10,000 MB available: budget 9,000 MB. The winner is named by its thread count.
  struct Case {
    const char* name;
    std::vector<BenchmarkOutcome> outcomes;
    std::optional<double> ceiling;
    std::optional<std::uint32_t> winner;
  };
  // Where a limit removes an outcome in favour of another, the removed one has the higher
  // throughput, 30 against 10, so a filter that did not apply would change the winner. Values
  // exactly on a limit, 9,000 MB and 100.0 ms, must pass. The NaN throughput stands first in its
  // row because a plain "greater than" sort could leave it there.
  const Case cases[] = {
      {"highest throughput wins", {ok(1, 10, 5, 1), ok(2, 30, 5, 1), ok(3, 20, 5, 1)}, std::nullopt, 2},
      {"equal throughput: the earlier wins", {ok(1, 10, 5, 1), ok(2, 30, 5, 1), ok(3, 30, 5, 1)}, std::nullopt, 2},
      {"peak equal to the budget survives", {ok(1, 10, 5, 1), ok(2, 30, 5, 9'000)}, std::nullopt, 2},
      {"one megabyte over is dropped", {ok(1, 10, 5, 1), ok(2, 30, 5, 9'001)}, std::nullopt, 1},
      {"latency equal to the ceiling survives", {ok(1, 10, 50, 1), ok(2, 30, 100.0, 1)}, 100.0, 2},
      {"latency over the ceiling is dropped", {ok(1, 10, 50, 1), ok(2, 30, 100.01, 1)}, 100.0, 1},
      {"NaN latency fails any ceiling", {ok(1, 10, 50, 1), ok(2, 30, kNaN, 1)}, 1e300, 1},
      {"NaN latency is kept without a ceiling", {ok(1, 10, 50, 1), ok(2, 30, kNaN, 1)}, std::nullopt, 2},
      {"no ceiling: latency plays no part", {ok(1, 10, 1, 1), ok(2, 30, 1e9, 1)}, std::nullopt, 2},
      {"NaN throughput never beats a number", {ok(1, kNaN, 5, 1), ok(2, 3, 5, 1)}, std::nullopt, 2},
      {"failures are skipped", {failed(1, core::Error("boom")), ok(2, 3, 5, 1)}, std::nullopt, 2},
      {"nothing qualifies", {ok(1, 10, 5, 9'001), failed(2, core::Error("boom"))}, std::nullopt, std::nullopt},
      {"empty list", {}, std::nullopt, std::nullopt},
  };
  const core::HardwareProfile hw = machine(4, SimdLevel::AVX2, std::nullopt, 10'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::CapturingLineSink sink;
    const auto best = select_best(c.outcomes, hw, c.ceiling, sink, core::kCurrentEdition);
    // Stops the test on a mismatch, so the dereferences below run only when a winner was both
    // expected and found.
    ASSERT_EQ(best.has_value(), c.winner.has_value());
    if (!best) continue;
    EXPECT_EQ(best->config.threads, *c.winner);
    // Looks up the input that has the winner's thread count and checks that configuration and
    // metrics come from that same outcome. Its `result` can be dereferenced because a failed
    // outcome can't win.
    for (const BenchmarkOutcome& outcome : c.outcomes) {
      if (outcome.config.threads == *c.winner) {
        EXPECT_EQ(text(best->config), text(outcome.config));
        EXPECT_EQ(best->metrics.peak_memory_mb, outcome.result->peak_memory_mb);
      }
    }
  }
}

TEST(SelectBest, ReportsEachFailureByItsOutermostMessage) {
  core::CapturingLineSink sink;
  const std::vector<BenchmarkOutcome> outcomes = {
      failed(1, not_installed("llama-cli").context("benchmark of LlamaCpp")),
      ok(2, 5, 5, 1),
      failed(3, core::Error("inner").context("outer")),
  };
  select_best(outcomes, machine(4, SimdLevel::AVX2, std::nullopt), std::nullopt, sink, core::kCurrentEdition);
  // Lines keep the order of the outcomes, and the successful one between the two failures adds
  // none.
  EXPECT_EQ(sink.lines(), (Strings{"[quenrith-optimizer] benchmark error: benchmark of LlamaCpp",
                                   "[quenrith-optimizer] benchmark error: outer"}));

  core::CapturingLineSink earlier;
  // The same failure under another edition: the prefix is taken from the edition passed in and is
  // not fixed in the selector.
  select_best({failed(1, core::Error("x"))}, machine(4, SimdLevel::AVX2, std::nullopt), std::nullopt, earlier,
              core::kEarlierEdition);
  EXPECT_EQ(earlier.lines(), (Strings{"[brimlow-optimizer] benchmark error: x"}));
}

TEST(Diagnosis, ReasonsAreInnermostTextsAndProgramsAreFoundByType) {
  std::vector<BenchmarkOutcome> outcomes;
  // Twelve failures with one root text must collapse into a single reason, and the outer "level"
  // must not appear among the reasons.
  for (std::uint32_t i = 0; i < 12; ++i) outcomes.push_back(failed(i, core::Error("same root").context("level")));
  // Added before llama-cli on purpose: the expected lists are in ascending order, so keeping
  // insertion order would fail.
  outcomes.push_back(failed(20, not_installed("trtexec")));
  outcomes.push_back(failed(21, not_installed("llama-cli").context("dispatch")));
  // A text that merely mentions a missing program names no program.
  outcomes.push_back(failed(22, core::Error("required binary 'ollama' was not found in PATH")));
  outcomes.push_back(ok(23, 1, 1, 1));

  EXPECT_EQ(failure_reasons(outcomes),
            (Strings{"required binary 'llama-cli' was not found in PATH \u2014 install llama-cli",
                     "required binary 'ollama' was not found in PATH",
                     "required binary 'trtexec' was not found in PATH \u2014 install trtexec", "same root"}));
  // ollama is absent although its text is among the reasons above, and llama-cli is found through
  // the "dispatch" level around it.
  EXPECT_EQ(missing_programs(outcomes), (Strings{"llama-cli", "trtexec"}));
  // Successful outcomes give no reason, and a failure without a NotInstalled gives no program;
  // both lists may be empty independently of each other.
  EXPECT_TRUE(failure_reasons({ok(1, 1, 1, 1)}).empty());
  EXPECT_TRUE(missing_programs({failed(1, core::Error("x"))}).empty());
}

TEST(NoResultError, OneMessagePerCase) {
  struct Case {
    Strings reasons;
    Strings missing;
    std::optional<double> ceiling;
    std::string message;
  };
  // The rows cover each branch of `no_result_error`. A ceiling of 50.0 beside reasons or missing
  // programs leaves no trace in the message, because it matters only when both lists are empty.
  // The 12.345 row fixes the rounding to one decimal.
  const Case cases[] = {
      {{"a", "b"}, {}, 50.0,
       "no compatible runtimes found \u2014 all benchmark attempts failed.\nFailure reasons: a; b"},
      {{"a", "b"}, {"llama-cli", "trtexec"}, std::nullopt,
       "no compatible runtimes found \u2014 required runtime binaries are missing: llama-cli, trtexec\n"
       "Install the missing programs and retry.\nAdditional failure reasons: a; b"},
      {{}, {"llama-cli"}, 50.0,
       "no compatible runtimes found \u2014 required runtime binaries are missing: llama-cli\n"
       "Install the missing programs and retry."},
      {{""}, {"llama-cli"}, std::nullopt,  // an empty joined text counts as no reasons
       "no compatible runtimes found \u2014 required runtime binaries are missing: llama-cli\n"
       "Install the missing programs and retry."},
      {{}, {}, 50.0,
       "no valid configuration found: no configuration meets the latency constraint of 50.0 ms. "
       "Try relaxing --latency or freeing RAM."},
      {{}, {}, 12.345,
       "no valid configuration found: no configuration meets the latency constraint of 12.3 ms. "
       "Try relaxing --latency or freeing RAM."},
      {{}, {}, std::nullopt,
       "no valid configuration found: all benchmark results exceeded the available memory budget. "
       "Try freeing RAM or using a smaller model."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const core::Error error = no_result_error(c.reasons, c.missing, c.ceiling);
    EXPECT_EQ(error.message(), c.message);
    // The diagnosis is one flat error. The pipeline adds its own layers around it, so a cause at
    // this level would change the chain text that callers print.
    EXPECT_EQ(error.cause(), nullptr);
  }
}

}  // namespace
}  // namespace quenrith::optimizer
