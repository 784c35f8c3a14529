/*
 * Runs run_optimization end to end against a scripted benchmark job, a captured line sink and a
 * HOME inside a temporary directory, then checks the printed lines, the chosen configuration, the
 * number of job calls and the cache entry. Without a latency ceiling the Stage 4 estimate is the
 * answer and the job stays idle. With a ceiling that the estimate misses, control passes to the
 * cartesian grid, where the job's scripted figures decide. The boolean argument after the ceiling
 * switches the result cache on, and tests that use it call the pipeline repeatedly within one
 * fixture, since the entry on disk is the state those calls share.
 */
#include "optimizer/staged/pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/runtime_error.hpp"
#include "optimizer/staged/bayes.hpp"
#include "optimizer/result_cache.hpp"
#include "optimizer/staged/estimate.hpp"
#include "optimizer/staged/candidate_grid.hpp"
#include "optimizer/test_support.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Strings = std::vector<std::string>;

// A cache hit is checked by comparing this with the whole captured output, so one extra line from
// any stage fails the test.
const std::string kCacheHit = "[quenrith] Cache hit \u2014 returning stored result (use --no-cache to force re-run)";
// Second of the two fallback lines. It follows the "exceeds limit" line and reads "none recorded"
// because the search had estimates that were too slow, not evaluations that failed.
const std::string kNothingFromBayes =
    "[Bayes final] No successful evaluations \u2014 falling back to cartesian search. Failure reasons: none recorded";

// A 6.7 B llama-shaped model, memory-bound (feed-forward 11008 over width 4096 is 2).
testing::ModelSpec seven_b() {
  // 6,738,415,616 parameters at two bytes each are 13,476 MB, so the stated footprint agrees with
  // the "params=6.7B, FP16=13476MB" that the Stage 2 line must show.
  return {.format = ModelFormat::GGUF, .param_count = 6'738'415'616, .feed_forward_length = 11008,
          .hidden_size = 4096, .kv_cache_size_mb = 1'024.0, .memory_footprint_mb = 13'476.0};
}

// Counts its calls; answers with `answer`.
struct CountingJob {
  std::function<core::Result<core::BenchmarkResult>(const core::RuntimeConfig&)> answer;
  // Shared, because the pipeline works on the closure from `job()` and not on this struct: every
  // copy of the closure raises the one counter the test reads afterwards. An atomic held by value
  // would also make the closure uncopyable, which std::function does not accept.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  BenchmarkJob job() const {
    // Both members are captured by value, so the closure does not refer back to the struct and can
    // be taken from a temporary, as in `never_called().job()`.
    return [answer = answer, calls = calls](const core::RuntimeConfig& config, const core::ModelInfo&) {
      ++*calls;
      return answer(config);
    };
  }
};

// Fails instead of aborting: an unexpected call shows up as a nonzero count or as a missing
// result, and the test can still report its own context.
CountingJob never_called() {
  return {[](const core::RuntimeConfig&) -> core::Result<core::BenchmarkResult> { return core::fail("unexpected"); }};
}

bool contains(const Strings& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Binary mode keeps the bytes as stored, so two reads compare equal only if the entry was not
// rewritten with other content. A file that can't be opened reads as an empty string.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A machine with 4 AVX2 cores and 16,000 MB free (budget 14,400 MB), a model file on disk and a
// home directory of its own.
class Pipeline : public ::testing::Test {
 protected:
  // The model must be a real file because the cache key is computed from its path. GoogleTest
  // builds a new fixture object for each test, so an entry stored by one test is not carried into
  // the next through these members.
  Pipeline() : home_("HOME", (temp_.path() / "home").string()) { model_.path = temp_.write("m.gguf", "GGUF"); }

  // Must stay declared ahead of `home_`: members are initialised in declaration order, and the
  // HOME value is built from this directory's path.
  TempDir temp_;
  ScopedEnv home_;
  core::HardwareProfile hw_ = machine(4, SimdLevel::AVX2, std::nullopt, 16'000);
  core::ModelInfo model_ = testing::model(seven_b());
};

TEST_F(Pipeline, WithoutCeilingTheStageFourEstimateIsTheAnswerAndNoToolRuns) {
  core::CapturingLineSink sink;
  const CountingJob job = never_called();
  const auto result = run_optimization(model_, hw_, std::nullopt, false, core::kCurrentEdition, sink, job.job());
  ASSERT_TRUE(result.has_value()) << result.error().chain_text();
  EXPECT_EQ(job.calls->load(), 0);

  const Strings& lines = sink.lines();
  // Three stage lines, the Stage 4 opening line and the closing line make five. As an ASSERT it
  // also protects the indexing below.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[Stage 1/4] Hardware: 4 cores, GPU=no, VRAM=none, RAM=16000MB");
  EXPECT_EQ(lines[1], "[Stage 2/4] Model: workload=MemoryBound, params=6.7B, FP16=13476MB");
  EXPECT_EQ(lines[2], "[Stage 3/4] Preselected runtimes: [LlamaCpp, Ollama]");
  EXPECT_TRUE(lines[3].starts_with("[Stage 4/4] Bayesian optimization")) << lines[3];
  EXPECT_TRUE(lines.back().starts_with("[Bayes final] Best: ")) << lines.back();

  // The answer is the search's own best, unchanged.
  core::NullLineSink quiet;
  const HardwareSummary summary = hardware_summary(hw_);
  // Repeats the pipeline's stages by hand with a silent sink. This works only while the search is
  // deterministic: the same space, model and hardware have to give the same best configuration
  // twice.
  const SearchOutcome search = bayesian_search(
      build_search_space(preselect_runtimes(summary, workload_profile(model_, summary), model_.format, quiet), model_,
                         summary),
      model_, hw_, quiet);
  ASSERT_TRUE(search.best.has_value());
  EXPECT_EQ(text(result->config), text(search.best->config));
  // Compared without a tolerance, since the figure is expected to be handed through and not
  // computed a second time.
  EXPECT_EQ(result->metrics.tokens_per_sec, search.best->metrics.tokens_per_sec);
}

TEST_F(Pipeline, StageLinesDescribeMachineAndModel) {
  struct Case {
    const char* name;
    core::HardwareProfile hw;
    testing::ModelSpec model;
    Strings first_lines;
  };
  // Each row lists just the leading lines whose text is fully determined by its inputs; what the
  // search prints afterwards is left out. Elimination lines come before the "Preselected" line, so
  // the rows differ in length. In the row with only a parameter count, 1,234,567,890 × 2 bytes
  // gives 2469 MB and the count prints as 1.2B. The AMD row shows that vLLM accepts any GPU there
  // while TensorRT still drops out.
  const Case cases[] = {
      {"GGUF, NVIDIA GPU", machine(16, SimdLevel::AVX512, GpuSpec{24'576, GpuVendor::Nvidia}, 48'000), seven_b(),
       {"[Stage 1/4] Hardware: 16 cores, GPU=yes, VRAM=24576MB, RAM=48000MB",
        "[Stage 2/4] Model: workload=MemoryBound, params=6.7B, FP16=13476MB",
        "[Stage 3/4] Preselected runtimes: [LlamaCpp, Ollama]"}},
      {"figures unknown", machine(2, SimdLevel::None, std::nullopt, 900), {},
       {"[Stage 1/4] Hardware: 2 cores, GPU=no, VRAM=none, RAM=900MB",
        "[Stage 2/4] Model: workload=Balanced, params=unknown, FP16=unknown",
        "[Stage 3/4] Preselected runtimes: [LlamaCpp, Ollama]"}},
      {"FP16 size from the parameter count", machine(2, SimdLevel::AVX, std::nullopt, 900),
       {.param_count = 1'234'567'890},
       {"[Stage 1/4] Hardware: 2 cores, GPU=no, VRAM=none, RAM=900MB",
        "[Stage 2/4] Model: workload=Balanced, params=1.2B, FP16=2469MB",
        "[Stage 3/4] Preselected runtimes: [LlamaCpp, Ollama]"}},
      {"ONNX without GPU", machine(8, SimdLevel::AVX2, std::nullopt, 16'000), {.format = ModelFormat::ONNX},
       {"[Stage 1/4] Hardware: 8 cores, GPU=no, VRAM=none, RAM=16000MB",
        "[Stage 2/4] Model: workload=Balanced, params=unknown, FP16=unknown",
        "[Stage 3/4] Eliminated TensorRT: TensorRT requires NVIDIA GPU", "[Stage 3/4] Eliminated Vllm: vLLM requires a GPU",
        "[Stage 3/4] Preselected runtimes: [OnnxRuntime]"}},
      {"ONNX, AMD GPU", machine(8, SimdLevel::AVX2, GpuSpec{16'384, GpuVendor::Amd}, 16'000),
       {.format = ModelFormat::ONNX},
       {"[Stage 1/4] Hardware: 8 cores, GPU=yes, VRAM=16384MB, RAM=16000MB",
        "[Stage 2/4] Model: workload=Balanced, params=unknown, FP16=unknown",
        "[Stage 3/4] Eliminated TensorRT: TensorRT requires NVIDIA GPU", "[Stage 3/4] Preselected runtimes: [OnnxRuntime, Vllm]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::CapturingLineSink sink;
    core::ModelInfo m = testing::model(c.model);
    ASSERT_TRUE(run_optimization(m, c.hw, std::nullopt, false, core::kCurrentEdition, sink, never_called().job()).has_value());
    // The prefix below is cut with iterator arithmetic, which would run past the end if fewer
    // lines were captured.
    ASSERT_GE(sink.lines().size(), c.first_lines.size());
    EXPECT_EQ(Strings(sink.lines().begin(), sink.lines().begin() + static_cast<std::ptrdiff_t>(c.first_lines.size())),
              c.first_lines);
  }
}

TEST_F(Pipeline, CeilingBelowEveryEstimateBenchmarksTheWholeGridAndPicksTheWinner) {
  // Within 0.5 ms and 14,400 MB only LlamaCpp/Q8_0/4 threads and the 100 tok/s crowd remain.
  const CountingJob job{[](const core::RuntimeConfig& c) -> core::Result<core::BenchmarkResult> {
    // The intended winner: 0.3 ms and 7,000 MB are inside both limits, and 500 tok/s beats the
    // default answer's 100.
    if (c.runtime == R::LlamaCpp && c.quantization == Q::Q8_0 && c.threads == 4) return core::BenchmarkResult{500, 0.3, 7'000};
    // Faster than the winner but 0.7 ms is over the 0.5 ms ceiling, so it would win if the latency
    // filter were skipped.
    if (c.runtime == R::Ollama && c.quantization == Q::Q4_0 && c.threads == 8) return core::BenchmarkResult{900, 0.7, 4'000};
    // The fastest answer, one megabyte over the budget of 16,000 × 0.9 = 14,400. It would win if
    // the memory filter were skipped or rounded up.
    if (c.runtime == R::LlamaCpp && c.quantization == Q::F16 && c.threads == 2) return core::BenchmarkResult{1000, 0.1, 14'401};
    return core::BenchmarkResult{100, 0.4, 4'000};
  }};
  core::CapturingLineSink sink;
  const auto result = run_optimization(model_, hw_, 0.5, false, core::kCurrentEdition, sink, job.job());
  ASSERT_TRUE(result.has_value()) << result.error().chain_text();
  EXPECT_EQ(text(result->config), "LlamaCpp/Q8_0/4/512/0");
  EXPECT_EQ(result->metrics.tokens_per_sec, 500);
  EXPECT_EQ(job.calls->load(), static_cast<int>(generate_candidates(hw_, model_).size()));
  // The fixed number backs up the comparison above, which alone would still hold if the grid
  // shrank by mistake. Each candidate is benchmarked exactly once.
  EXPECT_EQ(job.calls->load(), 24);

  const Strings& lines = sink.lines();
  // Located by its prefix because the number of search lines printed before it is not part of what
  // this test fixes.
  const auto fallback = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[Bayes final] Best config latency");
  });
  ASSERT_NE(fallback, lines.end());
  // The latency comes from the estimator, so only its form is checked, one decimal and "ms"; the
  // limit is this test's own 0.5 and is matched literally.
  EXPECT_TRUE(std::regex_match(*fallback, std::regex("\\[Bayes final\\] Best config latency [0-9]+\\.[0-9]ms exceeds "
                                                     "limit 0\\.5ms \u2014 falling back to cartesian search")))
      << *fallback;
  ASSERT_NE(fallback + 1, lines.end());
  EXPECT_EQ(*(fallback + 1), kNothingFromBayes);
  EXPECT_EQ(fallback + 2, lines.end());  // successful benchmarks print nothing
}

TEST_F(Pipeline, MissingToolsBecomeEstimatesOrSkippedConfigurations) {
  const CountingJob job{[](const core::RuntimeConfig& c) -> core::Result<core::BenchmarkResult> {
    const std::string binary = c.runtime == R::LlamaCpp ? "llama-cli" : "ollama";
    // The error carries a typed NotInstalled. The diagnosis looks for that type in the chain, so a
    // plain text saying the same would not be listed as a missing program.
    return core::fail(core::Error(core::RuntimeError(core::NotInstalled{binary, "install " + binary})));
  }};
  core::CapturingLineSink sink;
  const auto result = run_optimization(model_, hw_, 0.5, false, core::kCurrentEdition, sink, job.job());
  ASSERT_FALSE(result.has_value());

  const Strings& lines = sink.lines();
  const auto cartesian = std::find(lines.begin(), lines.end(), kNothingFromBayes);
  ASSERT_NE(cartesian, lines.end());
  // The estimates stand in for llama-cli but are over the ceiling as well; ollama's configurations
  // are skipped, so no benchmark error is reported.
  EXPECT_EQ(Strings(cartesian + 1, lines.end()),
            (Strings{"[quenrith] llama-cli not found \u2014 using hardware-aware estimates for GGUF configs",
                     "[quenrith] ollama not found \u2014 skipping configs that require it"}));
  // `chain_text` joins the levels with ": ", outermost first, so the ceiling's own error ends the
  // text as the cause. llama-cli is still listed as missing although estimates replaced its
  // benchmarks, and each program and reason appears once however many configurations failed on it.
  EXPECT_EQ(result.error().chain_text(),
            " cartesian fallback also failed: no compatible runtimes found \u2014 required runtime binaries are "
            "missing: llama-cli, ollama\nInstall the missing programs and retry.\nAdditional failure reasons: "
            "required binary 'llama-cli' was not found in PATH \u2014 install llama-cli; required binary 'ollama' was "
            "not found in PATH \u2014 install ollama: no valid configuration found: no configuration meets the latency "
            "constraint of 0.5 ms. Try relaxing --latency or freeing RAM.");
}

// Calls `benchmark_candidates` directly: through run_optimization without a ceiling, Stage 4 would
// already have answered and the grid would not be reached.
TEST_F(Pipeline, CartesianSelectionRunsOnTheEstimatesWhenLlamaCliIsMissing) {
  const CountingJob job{[](const core::RuntimeConfig& c) -> core::Result<core::BenchmarkResult> {
    const std::string binary = c.runtime == R::LlamaCpp ? "llama-cli" : "ollama";
    return core::fail(core::Error(core::RuntimeError(core::NotInstalled{binary, "install " + binary})));
  }};
  const std::vector<core::RuntimeConfig> candidates = generate_candidates(hw_, model_);
  // The best estimate of the grid, the first of equals.
  std::optional<core::RuntimeConfig> expected;
  // Starts below zero so that an estimate of 0 tok/s could still be picked.
  double best = -1;
  for (const core::RuntimeConfig& c : candidates) {
    const double tps = estimate_config(c, model_, hw_).tokens_per_sec;
    // The strict comparison keeps the first of equal estimates, which matches the stable sort in
    // `select_best`. Ollama candidates are left out because they are skipped, not estimated, when
    // their tool is missing.
    if (c.runtime == R::LlamaCpp && tps > best) {
      best = tps;
      expected = c;
    }
  }
  core::CapturingLineSink sink;
  const auto result = benchmark_candidates(candidates, model_, hw_, std::nullopt, core::kCurrentEdition, job.job(), sink);
  ASSERT_TRUE(result.has_value()) << result.error().chain_text();
  EXPECT_EQ(text(result->config), text(*expected));
  EXPECT_EQ(result->metrics.tokens_per_sec, best);
}

TEST_F(Pipeline, WhenEverythingFailsTheErrorHasTwoLayers) {
  const CountingJob job{[](const core::RuntimeConfig&) -> core::Result<core::BenchmarkResult> {
    // Two levels with different texts, to tell apart which one is used where: the printed line
    // takes the outer "exited with status 1", the failure reasons take the inner "model file is
    // corrupt".
    return core::fail(core::Error("model file is corrupt").context("llama-cli exited with status 1"));
  }};
  core::CapturingLineSink sink;
  // Caching is on here on purpose; otherwise the check for a missing cache directory at the end
  // would prove nothing.
  const auto result = run_optimization(model_, hw_, 0.5, true, core::kCurrentEdition, sink, job.job());
  ASSERT_FALSE(result.has_value());
  // `message()` is the outermost level alone. All 24 failures share one root text, so it is listed
  // once, while the sink gets a line for each of them.
  EXPECT_EQ(result.error().message(),
            " cartesian fallback also failed: no compatible runtimes found \u2014 all benchmark attempts failed.\n"
            "Failure reasons: model file is corrupt");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(),
            "no valid configuration found: no configuration meets the latency constraint of 0.5 ms. Try relaxing "
            "--latency or freeing RAM.");
  EXPECT_EQ(std::count(sink.lines().begin(), sink.lines().end(),
                       "[quenrith-optimizer] benchmark error: llama-cli exited with status 1"),
            24);
  EXPECT_FALSE(fs::exists(temp_.path() / "home" / ".brimlow"));  // an error is never stored
}

TEST_F(Pipeline, AnEmptyGridIsTheCartesianError) {
  // 7 B parameters on a 1,000 MB GPU: every pair's weights exceed 900 MB.
  const core::HardwareProfile small_gpu = machine(4, SimdLevel::AVX2, GpuSpec{1'000, GpuVendor::Nvidia}, 16'000);
  ASSERT_TRUE(generate_candidates(small_gpu, model_).empty());
  core::CapturingLineSink sink;
  const CountingJob job = never_called();
  const auto result = run_optimization(model_, small_gpu, 0.2, false, core::kCurrentEdition, sink, job.job());
  ASSERT_FALSE(result.has_value());
  // An empty grid has its own message, separate from the one for benchmarks that all failed, and
  // still carries the ceiling's error as its cause.
  EXPECT_EQ(result.error().chain_text(),
            " cartesian fallback also failed: no candidate configurations generated for this hardware / model "
            "combination: no valid configuration found: no configuration meets the latency constraint of 0.2 ms. "
            "Try relaxing --latency or freeing RAM.");
  EXPECT_EQ(job.calls->load(), 0);
  // The fallback notice comes last because there is no candidate to benchmark and so nothing more
  // to report.
  EXPECT_EQ(sink.lines().back(), kNothingFromBayes);
}

TEST_F(Pipeline, ASecondCallHitsTheCacheAndPrintsOnlyThatLine) {
  core::CapturingLineSink first;
  const auto stored = run_optimization(model_, hw_, std::nullopt, true, core::kCurrentEdition, first, never_called().job());
  ASSERT_TRUE(stored.has_value());
  // Rules out both a hit and a failed-store warning, which share the "[quenrith]" prefix.
  EXPECT_FALSE(std::any_of(first.lines().begin(), first.lines().end(),
                           [](const std::string& l) { return l.starts_with("[quenrith]"); }));
  // The key takes the hardware and the model path. The latency ceiling is not part of it, so calls
  // with different ceilings meet the same entry.
  const fs::path entry = *cache_file(*cache_key(hw_, model_.path));
  ASSERT_TRUE(fs::exists(entry));

  core::CapturingLineSink second;
  const auto hit = run_optimization(model_, hw_, std::nullopt, true, core::kCurrentEdition, second, never_called().job());
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(second.lines(), Strings{kCacheHit});
  EXPECT_EQ(text(hit->config), text(stored->config));

  // A stored entry is returned as it stands, whatever a new run would find.
  const core::OptimizationResult planted{{R::Ollama, Q::F16, 99, 128, 0}, {1.5, 666.0, 12}};
  ASSERT_TRUE(cache_store(hw_, model_, planted).has_value());
  core::CapturingLineSink third;
  EXPECT_EQ(text(run_optimization(model_, hw_, std::nullopt, true, core::kCurrentEdition, third, never_called().job())->config),
            "Ollama/F16/99/128/0");

  // Without the cache every stage runs again and the entry is left alone.
  const std::string before = read_all(entry);
  core::CapturingLineSink uncached;
  const auto fresh = run_optimization(model_, hw_, std::nullopt, false, core::kCurrentEdition, uncached, never_called().job());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(text(fresh->config), text(stored->config));
  EXPECT_EQ(uncached.lines().front(), "[Stage 1/4] Hardware: 4 cores, GPU=no, VRAM=none, RAM=16000MB");
  EXPECT_FALSE(contains(uncached.lines(), kCacheHit));
  EXPECT_EQ(read_all(entry), before);
}

TEST_F(Pipeline, TheCartesianAnswerIsStoredToo) {
  const CountingJob job{[](const core::RuntimeConfig& c) -> core::Result<core::BenchmarkResult> {
    // Throughput equals the thread count and the other figures pass both limits, so the ranking is
    // decided by threads alone. Pairs that tie at 8 threads are settled by grid order.
    return core::BenchmarkResult{static_cast<double>(c.threads), 0.1, 100};
  }};
  core::CapturingLineSink first;
  const auto result = run_optimization(model_, hw_, 0.5, true, core::kCurrentEdition, first, job.job());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(text(result->config), "LlamaCpp/Q4_K_M/8/512/0");  // most threads, first pair

  core::CapturingLineSink second;
  const auto hit = run_optimization(model_, hw_, 0.5, true, core::kCurrentEdition, second, job.job());
  EXPECT_EQ(second.lines(), Strings{kCacheHit});
  EXPECT_EQ(text(hit->config), "LlamaCpp/Q4_K_M/8/512/0");
  // Still the 24 calls of the first run. The second run was given the same working job, so only
  // the count shows that it ran no benchmark.
  EXPECT_EQ(job.calls->load(), 24);
}

TEST_F(Pipeline, AStoredResultOverTheCeilingIsAMissAndIsReplaced) {
  // Stored without a ceiling: the Stage 4 estimate, far slower than a 0.5 ms ceiling allows.
  core::CapturingLineSink first;
  const auto stored = run_optimization(model_, hw_, std::nullopt, true, core::kCurrentEdition, first, never_called().job());
  ASSERT_TRUE(stored.has_value());
  // Precondition for the rest: if the stored estimate already met 0.5 ms, the next call would be a
  // legitimate hit and the test would check nothing.
  ASSERT_GT(stored->metrics.latency_ms, 0.5);

  const CountingJob job{[](const core::RuntimeConfig& c) -> core::Result<core::BenchmarkResult> {
    return core::BenchmarkResult{static_cast<double>(c.threads), 0.1, 100};
  }};
  core::CapturingLineSink second;
  const auto rerun = run_optimization(model_, hw_, 0.5, true, core::kCurrentEdition, second, job.job());
  ASSERT_TRUE(rerun.has_value());
  EXPECT_FALSE(contains(second.lines(), kCacheHit));
  EXPECT_EQ(rerun->metrics.latency_ms, 0.1);
  // The whole grid ran, so the too slow entry was rejected outright and did not shorten the
  // search.
  EXPECT_EQ(job.calls->load(), 24);

  // The entry now holds the result that meets the ceiling: the same call hits it.
  core::CapturingLineSink third;
  // The replaced entry has 0.1 ms, within the ceiling. A job that fails when called confirms that
  // the answer comes from disk.
  const auto hit = run_optimization(model_, hw_, 0.5, true, core::kCurrentEdition, third, never_called().job());
  EXPECT_EQ(third.lines(), Strings{kCacheHit});
  EXPECT_EQ(text(hit->config), text(rerun->config));
}

TEST_F(Pipeline, AFailedStoreIsAWarningAndTheResultStillReturns) {
  // A regular file used as HOME makes creating a directory beneath it fail with "Not a directory",
  // an error that does not depend on the user's permissions.
  const fs::path file_home = temp_.write("plain-file", "");
  core::ModelInfo deleted = model_;
  deleted.path = temp_.path() / "deleted.gguf";
  struct Case {
    const char* name;
    std::string home;
    // A reference, so both models have to outlive the table; `model_` belongs to the fixture and
    // `deleted` is declared ahead of the array.
    const core::ModelInfo& model;
    std::string warning;
  };
  const Case cases[] = {
      {"home is a file", file_home.string(), model_,
       fmt::format("[quenrith] Warning: could not write cache: {}/.brimlow/cache: Not a directory", file_home.string())},
      {"model file gone", (temp_.path() / "home").string(), deleted,
       "[quenrith] Warning: could not write cache: could not compute cache key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Covers the fixture's HOME for one iteration, and must be set before the run because the
    // cache path is derived from it.
    ScopedEnv home("HOME", c.home);
    core::CapturingLineSink sink;
    const auto result = run_optimization(c.model, hw_, std::nullopt, true, core::kCurrentEdition, sink, never_called().job());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(sink.lines().back(), c.warning);
    // Exactly one warning for each run, even though caching involves both a lookup and a store.
    EXPECT_EQ(std::count_if(sink.lines().begin(), sink.lines().end(),
                            [](const std::string& l) { return l.starts_with("[quenrith] Warning"); }),
              1);
  }
}

}  // namespace
}  // namespace quenrith::optimizer
