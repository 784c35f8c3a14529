#include "optimizer/measurement/timing/bench_measurement.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "optimizer/measurement/quality/quality_gate.hpp"
#include "optimizer/measurement/testing/fake_llama_bench.hpp"
#include "optimizer/measurement/testing/long_context_model.hpp"
#include "tests/kit/stand_in_tools.hpp"

namespace quenrith::optimizer {
namespace {

using testing::FakeBench;
using quenrith::testing::PathMode;
using quenrith::testing::StandInTools;

// llama-bench as it prints its JSON: a prompt and a generation test for every combination of
// the thread counts, flash-attention settings and micro-batches it is given, at 100 tokens/s a
// thread.
constexpr std::string_view kLlamaBench = R"(exec python3 - "$@" <<'PY'
import json, sys
a = sys.argv[1:]
o = {a[i]: a[i + 1] for i in range(len(a) - 1) if a[i].startswith("-")}
tests = []
for t in map(int, o["-t"].split(",")):
    for fa in o["-fa"].split(","):
        for ub in map(int, o["-ub"].split(",")):
            for p, n in ((int(o["-p"]), 0), (0, int(o["-n"]))):
                tests.append({"model_filename": o["-m"], "model_size": 1000, "model_n_params": 500, "n_threads": t,
                              "n_batch": 2048, "n_ubatch": ub, "flash_attn": {"on": 1, "off": 0, "auto": -1}[fa],
                              "type_k": o["-ctk"], "type_v": o["-ctv"], "n_gpu_layers": int(o["-ngl"]),
                              "n_prompt": p, "n_gen": n, "n_depth": int(o["-d"]), "avg_ts": 100.0 * t,
                              "samples_ts": [100.0 * t] * int(o["-r"])})
print(json.dumps(tests, indent=2))
PY
)";

// Two files on 1 and 2 threads; q4 on 1 thread is the protected default. Flash attention off
// processes prompts a fifth faster here, a micro-batch of 128 a tenth slower.
TEST(KnobHalving, TheLeadersTryTheOtherKnobSettings) {
  FakeBench bench;
  bench.rates = {{{"q8.gguf", 1}, {100.0, 10.0}},
                 {{"q8.gguf", 2}, {400.0, 12.0}},
                 {{"q4.gguf", 1}, {80.0, 20.0}},
                 {{"q4.gguf", 2}, {150.0, 30.0}}};
  bench.prompt_factor = {{{"off", 512}, 1.2}, {{"auto", 128}, 0.9}, {{"off", 128}, 1.2 * 0.9}};
  BenchCandidates first;
  first.candidates = {{"q8.gguf", {1, 0, {}}}, {"q8.gguf", {2, 0, {}}}, {"q4.gguf", {1, 0, {}}}, {"q4.gguf", {2, 0, {}}}};
  first.config_of = {10, 11, 12, 13};
  first.protected_candidate = 2;
  const Workload workload{1024, 16, 0};
  const RunBenchCall call = [&](const std::vector<std::string>& args) { return bench(args); };
  const std::function<double()> now = [&] { return bench.clock; };
  core::NullLineSink quiet;
  // Only q8 on 2 threads (configuration 11) may try a Q8_0 cache.
  std::vector<std::size_t> asked;
  const auto q8_cache = [&](const BenchCandidate&, std::size_t config) {
    asked.push_back(config);
    return config == 11;
  };
  const KnobHalving halving = halve_configurations_then_knobs(
      first, workload, HalvingSettings{.budget_s = 1000, .repetitions = 3}, call, now, q8_cache, quiet);

  // The leaders timed in full: q8 on 2 threads and the protected default; three trials each,
  // and the cache for the first.
  EXPECT_EQ(asked, (std::vector<std::size_t>{11, 12}));
  ASSERT_EQ(halving.candidates.size(), 11u);
  ASSERT_EQ(halving.outcome.candidates.size(), 11u);
  EXPECT_EQ(halving.candidates[7].config.knobs.kv_cache, KvCacheType::Q8_0);
  EXPECT_EQ(halving.candidates[7].config.knobs.flash_attention, std::nullopt);
  for (std::size_t t = 4; t < 11; ++t) {
    const BenchCandidate& trial = halving.candidates[t];
    const std::size_t leader = t < 8 ? 1 : 2;
    if (t != 7) {
      EXPECT_EQ(trial.config.knobs.kv_cache, KvCacheType::F16);
    }
    EXPECT_EQ(trial.file, first.candidates[leader].file);
    EXPECT_EQ(trial.config.threads, first.candidates[leader].config.threads);
    EXPECT_NE(trial.config.knobs, LlamaKnobs{});
    EXPECT_EQ(halving.config_of[t], first.config_of[leader]);
  }
  // Every candidate's runs are its own: the request its rates and knobs give.
  std::optional<std::size_t> fastest;
  for (std::size_t c = 0; c < halving.candidates.size(); ++c) {
    const BenchCandidate& candidate = halving.candidates[c];
    const BenchRuns& runs = halving.outcome.candidates[c];
    SCOPED_TRACE(c);
    ASSERT_FALSE(runs.error.has_value());
    ASSERT_FALSE(runs.timed.empty());
    const auto [pp, tg] = bench.rates.at({candidate.file.string(), candidate.config.threads});
    const auto factor = bench.prompt_factor.find(
        {std::string(flash_attention_flag(candidate.config.knobs.flash_attention)), candidate.config.knobs.micro_batch});
    const double rate = pp * (factor == bench.prompt_factor.end() ? 1.0 : factor->second);
    // Three repetitions have the rates as their median; fewer lie within the stand-in's noise.
    const double exact_ms = request_time(workload, rate, tg)->total_ms;
    if (runs.timed.size() >= 3) {
      EXPECT_DOUBLE_EQ(median_request(runs.timed)->total_ms, exact_ms);
    } else {
      EXPECT_GE(median_request(runs.timed)->total_ms, exact_ms / 1.06 - 1e-9);
      EXPECT_LE(median_request(runs.timed)->total_ms, exact_ms / 0.94 + 1e-9);
    }
    if (!runs.cut_early &&
        (!fastest || median_request(runs.timed)->total_ms <
                         median_request(halving.outcome.candidates[*fastest].timed)->total_ms)) {
      fastest = c;
    }
  }
  // The leaders are not timed again; the winner is q8 on 2 threads with flash attention off.
  EXPECT_EQ(halving.outcome.candidates[1].timed.size(), 3u);
  EXPECT_EQ(halving.outcome.candidates[2].timed.size(), 3u);
  ASSERT_TRUE(fastest.has_value());
  EXPECT_EQ(halving.candidates[*fastest].file, "q8.gguf");
  EXPECT_EQ(halving.candidates[*fastest].config.knobs, (LlamaKnobs{.flash_attention = false, .micro_batch = 512}));
  EXPECT_FALSE(halving.outcome.budget_exhausted);
}

// Nothing is left to try when the first halving runs out of budget.
TEST(KnobHalving, NoTrialsAfterTheBudgetRanOut) {
  FakeBench bench;
  bench.rates = {{{"q8.gguf", 2}, {400.0, 12.0}}, {{"q4.gguf", 2}, {150.0, 30.0}}};
  bench.seconds_per_run = 10.0;
  BenchCandidates first;
  first.candidates = {{"q8.gguf", {2, 0, {}}}, {"q4.gguf", {2, 0, {}}}};
  first.config_of = {0, 1};
  const RunBenchCall call = [&](const std::vector<std::string>& args) { return bench(args); };
  const std::function<double()> now = [&] { return bench.clock; };
  core::NullLineSink quiet;
  const KnobHalving halving = halve_configurations_then_knobs(
      first, Workload{1024, 16, 0}, HalvingSettings{.budget_s = 15, .repetitions = 3}, call, now, nullptr, quiet);
  EXPECT_TRUE(halving.outcome.budget_exhausted);
  EXPECT_EQ(halving.candidates.size(), 2u);
}

// Both leaders run the one Q4_0 copy: its Q8_0 cache is judged once, and every row timed with the
// cache carries the figure that let it be timed, whatever a later judgement would say.
TEST(BenchMeasurement, RowsWithAQ8CacheCarryTheFigureThatAdmittedThem) {
  StandInTools tools(PathMode::First);
  const auto bench = tools.add_script("llama-bench", kLlamaBench);
  PredictionInputs inputs = testing::long_context_model_inputs();
  const auto llama = [](std::uint32_t threads) {
    return core::RuntimeConfig{core::RuntimeKind::LlamaCpp, core::QuantizationStrategy::Q4_0, threads, 2048, 0};
  };
  RunFiles files;
  files.files[core::QuantizationStrategy::Q4_0] = tools.dir() / "q4_0.gguf";
  int judgements = 0;
  const auto judge = [&](core::QuantizationStrategy q, const std::filesystem::path&) {
    CopyQuality judged;
    judged.quantization = q;
    if (++judgements == 1) {
      judged.standing = QualityStanding::Within;
      judged.statistics = KldStatistics{};
      judged.statistics->mean_kld.value = 0.01;
    } else {
      judged.reason = std::string(kQualityOutOfTime);
    }
    return judged;
  };
  core::NullLineSink quiet;
  const BenchMeasured measured =
      measure_with_llama_bench(BenchMeasureInputs{.bench = bench,
                                                  .configs = {llama(1), llama(2)},
                                                  .baseline = 0,
                                                  .files = files,
                                                  .workload = Workload{1024, 16, 0},
                                                  .settings = HalvingSettings{.budget_s = 1000, .repetitions = 1},
                                                  .usable_cpus = 2,
                                                  .predictions = &inputs,
                                                  .now = [] { return 0.0; },
                                                  .judge_q8_cache = judge,
                                                  .kept = nullptr},
                               quiet);
  EXPECT_EQ(judgements, 1);
  ASSERT_TRUE(measured.failures.empty()) << measured.failures.front().reason;
  std::vector<std::uint32_t> cached_threads;
  for (const MeasuredRow& row : measured.rows) {
    ASSERT_TRUE(row.knobs.has_value());
    if (row.knobs->kv_cache == KvCacheType::F16) {
      EXPECT_FALSE(row.quality.has_value()) << "the copy's own figure is the caller's to give";
      continue;
    }
    cached_threads.push_back(row.config.threads);
    ASSERT_TRUE(row.quality.has_value()) << row.config.threads << " threads";
    EXPECT_EQ(row.quality->mean_kld.value, 0.01);
  }
  std::sort(cached_threads.begin(), cached_threads.end());
  EXPECT_EQ(cached_threads, (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace
}  // namespace quenrith::optimizer
