#include "optimizer/staged/benchmark.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/runtime_error.hpp"
#include "optimizer/test_support.hpp"
#include "tests/kit/stand_in_tools.hpp"

namespace quenrith::optimizer {
namespace {

using namespace testing;

// Candidate i carries i in its thread count, so a slot's owner is visible in its outcome.
std::vector<core::RuntimeConfig> numbered_candidates(std::uint32_t count) {
  std::vector<core::RuntimeConfig> candidates;
  for (std::uint32_t i = 0; i < count; ++i) {
    candidates.push_back({RuntimeKind::LlamaCpp, QuantizationStrategy::Q4_K_M, i, 512, 0});
  }
  return candidates;
}

// The job would succeed if it were called, so the counter, not the empty result alone, proves that
// nothing was started.
TEST(RunBenchmarks, EmptyListStartsNothing) {
  std::atomic<int> calls{0};
  const BenchmarkJob job = [&](const core::RuntimeConfig&, const core::ModelInfo&) -> core::Result<core::BenchmarkResult> {
    ++calls;
    return core::BenchmarkResult{};
  };
  EXPECT_TRUE(run_benchmarks({}, model({}), machine(4, SimdLevel::AVX2, std::nullopt), job).empty());
  EXPECT_EQ(calls.load(), 0);
}

// Runs ten numbered candidates whose later ones finish first (candidate i sleeps (10 - i) × 6 ms);
// returns how many ran at once at most and the order in which they started.
struct ConcurrencyProbe {
  int peak = 0;
  std::vector<std::uint32_t> started;
};

// Builds the instrumented job, hands it to the caller's run function and checks the outcomes
// itself, so both concurrency tests share the ordering checks and only compare peak and start
// order. The job captures locals by reference, so run must not return before its last job has
// ended.
ConcurrencyProbe probe_concurrency(const std::function<std::vector<BenchmarkOutcome>(const BenchmarkJob&)>& run) {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::mutex lock;
  ConcurrencyProbe probe;
  const BenchmarkJob job = [&](const core::RuntimeConfig& config, const core::ModelInfo&) -> core::Result<core::BenchmarkResult> {
    {
      // Jobs may run on several threads, and push_back on a shared vector needs the lock. The
      // block ends before the sleep, as holding the lock longer would force the jobs into single
      // file and hide the concurrency being measured.
      const std::lock_guard<std::mutex> guard(lock);
      probe.started.push_back(config.threads);
    }
    const int now = ++running;
    // Raises peak to now unless another thread has already stored something as high. A failed
    // exchange reloads seen, so the loop retries against the fresh value: with peak 1 and two
    // threads arriving at 2 and 3, the result is 3 in either order.
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    // The subtraction is unsigned, so thread counts must stay at 10 or below. Candidate 0 sleeps
    // 60 ms and candidate 9 sleeps 6 ms, which makes completion order differ from candidate order
    // when jobs overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds((10 - config.threads) * 6));
    --running;
    return core::BenchmarkResult{static_cast<double>(config.threads), 1.0, config.threads};
  };
  const auto outcomes = run(job);
  EXPECT_EQ(outcomes.size(), 10u);
  for (std::uint32_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].config.threads, i);
    // Peak memory repeats the candidate number, so a result stored in another candidate's slot
    // fails here even if the config beside it is right.
    EXPECT_TRUE(outcomes[i].result.has_value() && outcomes[i].result->peak_memory_mb == i);
  }
  probe.peak = peak.load();
  return probe;
}

TEST(RunBenchmarks, OneAtATimeInCandidateOrderByDefault) {
  // Removes the variable for this scope, so a value set in the developer's shell cannot change the
  // default under test.
  const ScopedEnv unset(std::string(kBenchmarkJobsVariable), std::nullopt);
  const auto probe = probe_concurrency([](const BenchmarkJob& job) {
    return run_benchmarks(numbered_candidates(10), model({}), machine(4, SimdLevel::AVX2, std::nullopt), job);
  });
  EXPECT_EQ(probe.peak, 1);
  EXPECT_EQ(probe.started, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(RunBenchmarks, TheEnvironmentAllowsSeveralAtOnceWithResultsInCandidateOrder) {
  const ScopedEnv three(std::string(kBenchmarkJobsVariable), "3");
  const auto probe = probe_concurrency([](const BenchmarkJob& job) {
    return run_benchmarks(numbered_candidates(10), model({}), machine(4, SimdLevel::AVX2, std::nullopt), job);
  });
  // Start order is left unchecked, because threads may reach the recording lock in any order. The
  // peak must be exactly 3: a higher one breaks the limit, a lower one means the jobs did not
  // overlap as allowed.
  EXPECT_EQ(probe.peak, 3);
}

// Text that is not a plain positive whole number falls back to 1, including a fraction and a
// leading space. Numbers that are too large are capped instead, even one too long for 64 bits.
TEST(BenchmarkJobs, ReadsAPositiveWholeNumberElseOne) {
  const struct {
    std::optional<std::string> value;
    std::size_t jobs;
  } cases[] = {
      {std::nullopt, 1}, {"", 1},   {"1", 1},     {"3", 3},   {"0", 1},
      {"-2", 1},         {"2.5", 1}, {" 2", 1},   {"two", 1}, {"1000", kMaxBenchmarkJobs},
      {"99999999999999999999999", kMaxBenchmarkJobs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    const ScopedEnv set(std::string(kBenchmarkJobsVariable), c.value);
    EXPECT_EQ(benchmark_jobs(), c.jobs);
  }
}

// Candidate 1 returns an error, 2 throws a standard exception and 3 throws a plain int, so the
// runner has to catch more than std::exception. Candidates 4 and 5 come after the failures and
// must still run.
TEST(RunBenchmarks, FailingAndThrowingJobsOccupyTheirSlotsWithoutStoppingTheOthers) {
  std::atomic<int> calls{0};
  const BenchmarkJob job = [&](const core::RuntimeConfig& config, const core::ModelInfo&) -> core::Result<core::BenchmarkResult> {
    ++calls;
    switch (config.threads) {
      case 1: return core::fail(core::RuntimeError(core::NotInstalled{"llama-cli", "install it"}));
      case 2: throw std::runtime_error("vector::_M_range_check");
      case 3: throw 42;
      default: return core::BenchmarkResult{10.0 + config.threads, 1.0, 0};
    }
  };
  const auto outcomes = run_benchmarks(numbered_candidates(6), model({}), machine(4, SimdLevel::AVX2, std::nullopt), job);

  EXPECT_EQ(calls.load(), 6);
  ASSERT_EQ(outcomes.size(), 6u);
  ASSERT_FALSE(outcomes[1].result.has_value());
  // A returned error must keep its type, whereas an exception is turned into a message with a
  // fixed prefix.
  EXPECT_NE(core::find_in_chain<core::NotInstalled>(outcomes[1].result.error()), nullptr);
  ASSERT_FALSE(outcomes[2].result.has_value());
  EXPECT_EQ(outcomes[2].result.error().message(), "benchmark task panicked: vector::_M_range_check");
  ASSERT_FALSE(outcomes[3].result.has_value());
  EXPECT_EQ(outcomes[3].result.error().message(), "benchmark task panicked: unknown exception");
  for (std::size_t i : {0u, 4u, 5u}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(outcomes[i].result.has_value());
    EXPECT_EQ(outcomes[i].result->tokens_per_sec, 10.0 + static_cast<double>(i));
  }
}

TEST(RunBenchmarks, RegistryJobBenchmarksThroughTheAdapters) {
  // No tool on PATH: each adapter reports its own program missing, by type.
  const StandInTools tools;
  std::vector<core::RuntimeConfig> candidates = {
      {RuntimeKind::LlamaCpp, QuantizationStrategy::Q4_K_M, 2, 512, 0},
      {RuntimeKind::Ollama, QuantizationStrategy::Q4_K_M, 2, 512, 0},
  };
  const auto outcomes = run_benchmarks(candidates, model({}), machine(4, SimdLevel::AVX2, std::nullopt),
                                       registry_benchmark_job(core::kCurrentEdition));
  ASSERT_EQ(outcomes.size(), 2u);
  for (const BenchmarkOutcome& outcome : outcomes) {
    ASSERT_FALSE(outcome.result.has_value());
    ASSERT_NE(core::find_in_chain<core::NotInstalled>(outcome.result.error()), nullptr);
  }
  // The loop's assertions guarantee a non-null pointer for both outcomes, so the dereferences here
  // are valid.
  EXPECT_EQ(core::find_in_chain<core::NotInstalled>(outcomes[0].result.error())->binary, "llama-cli");
  EXPECT_EQ(core::find_in_chain<core::NotInstalled>(outcomes[1].result.error())->binary, "ollama");
}

TEST(RunBenchmarks, RegistryJobRunsTheToolWithTheBenchmarkPrompt) {
  const StandInTools tools;
  // The script appends each argument on its own line to a file beside itself, then prints a timing
  // line to stderr, from which the throughput is read.
  tools.add_script("llama-completion",
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$(dirname \"$0\")/completion.args\"\n"
                   "echo 'common_perf_print:        eval time =      17.04 ms /    49 runs   (    0.35 ms per token,  "
                   "2876.43 tokens per second)' >&2\n");
  const auto gguf = tools.temp().write("m.gguf", "GGUF");
  core::ModelInfo info = model({});
  info.path = gguf;
  const auto outcomes = run_benchmarks({{RuntimeKind::LlamaCpp, QuantizationStrategy::Q4_0, 3, 512, 0}}, info,
                                       machine(4, SimdLevel::AVX2, std::nullopt),
                                       registry_benchmark_job(core::kCurrentEdition));
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0].result.has_value()) << outcomes[0].result.error().chain_text();
  EXPECT_DOUBLE_EQ(outcomes[0].result->tokens_per_sec, 2876.43);
  const std::string args = read_file(tools.dir() / "completion.args");
  // The leading newline requires -p to be a separate argument that follows another one, with the
  // prompt starting right after it.
  EXPECT_NE(args.find("\n-p\nSummarize the following text in one sentence:\n"), std::string::npos) << args;
}

}  // namespace
}  // namespace quenrith::optimizer
