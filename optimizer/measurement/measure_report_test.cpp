/*
 * Checks how measured rows are ordered, how a winner is picked from them, and how a whole report
 * survives its JSON form. The rows come from one builder, so a case states only the figures it
 * turns on. The selection tests pass rows to `rank`, `tied`, `choose_winner` and `mark_frontier`,
 * which work on the vector in place, and then look at the order or the marks left behind. The JSON
 * tests start from one well-formed report, change a single place in a copy of its JSON, and expect
 * the reader to refuse the whole report or still accept it.
 */
#include "optimizer/measurement/measure_report.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.hpp"

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;

// A row at `median` tokens/s whose timed runs ranged over [slowest, fastest]; `kld` absent: the
// source file itself when `source` holds, else a copy of unknown quality.
MeasuredRow row(QuantizationStrategy q, std::uint32_t threads, double median, double slowest, double fastest,
                std::optional<double> kld, bool source = false, bool cut_early = false) {
  // The spread and the latency are derived from the rates, so a row agrees with itself: a median
  // of 90 with runs from 88 to 91 gives a spread of 3/90, about 0.033, and a latency of about 11.1
  // ms. The JSON tests rely on this, since their unchanged report must be accepted.
  MeasuredRow r;
  // The last two settings are the same in each row built here, so rows differ only in quantisation
  // and threads, which is what `names` prints.
  r.config = {core::RuntimeKind::LlamaCpp, q, threads, 512, 0};
  r.summary.tokens_per_sec = median;
  r.summary.slowest_tokens_per_sec = slowest;
  r.summary.fastest_tokens_per_sec = fastest;
  r.summary.relative_spread = (fastest - slowest) / median;
  r.summary.latency_ms = 1000.0 / median;
  r.runs = 3;
  r.cut_early = cut_early;
  r.source_file = source;
  // Only the mean KLD carries the caller's figure; the perplexity ratio follows it (0.04 gives
  // 1.04) and the same-top share stays at 90%. Without `kld` the optional stays empty, which means
  // no loss for the source file and unknown quality for a copy.
  if (kld) {
    KldStatistics statistics;
    statistics.mean_kld = {*kld, 0.0001};
    statistics.same_top_percent = {90.0, 1.0};
    statistics.ppl_ratio = {1.0 + *kld, 0.001};
    r.quality = statistics;
  }
  return r;
}

// Each row leaves a space after it, the last one too, so expected texts must end in a space; that
// is why the winner's check adds one.
std::string names(const std::vector<MeasuredRow>& rows) {
  std::string text;
  for (const MeasuredRow& r : rows) text += fmt::format("{}/{} ", core::to_text(r.config.quantization), r.config.threads);
  return text;
}

TEST(ChooseWinner, ATieOnSpeedGoesToTheBetterQualityThenToFewerThreads) {
  // The rows of a case are already in ranked order, fastest first. The two 5% cases sit close to
  // the border: 100 against 95.3 is 4.9% of the slower rate and ties, while 100 against 95.0 is
  // 5.3% of it and does not. In the case with one median inside the other's range, 100 lies in
  // 85..110 but 94 lies outside 99..101, and the medians are 6% apart, so neither rule makes a
  // tie.
  const struct Case {
    std::string name;
    std::vector<MeasuredRow> ranked;
    std::string winner;                   // quantisation/threads
    // Names the other row of the tie whichever of the two wins: with Q4_0 kept in front of a
    // Q3_K_M of unknown quality, Q3_K_M is still reported.
    std::optional<std::string> tied_with;  // quantisation
    std::vector<QuantizationStrategy> placed_by_order = {};  // within the budget by order, no figure
  } cases[] = {
      {"clear winner: no tie",
       {row(QuantizationStrategy::Q4_0, 2, 100, 98, 102, 0.2), row(QuantizationStrategy::Q5_K_M, 2, 90, 88, 91, 0.04)},
       "Q4_0/2", std::nullopt},
      {"within each other's range: the closer copy wins",
       {row(QuantizationStrategy::Q4_0, 2, 100, 95, 104, 0.2), row(QuantizationStrategy::Q5_K_M, 2, 97, 92, 101, 0.04)},
       "Q5_K_M/2", "Q4_0"},
      {"only one median inside the other's range is no tie",
       {row(QuantizationStrategy::Q4_0, 2, 100, 99, 101, 0.2), row(QuantizationStrategy::Q5_K_M, 2, 94, 85, 110, 0.04)},
       "Q4_0/2", std::nullopt},
      {"medians within 5% tie however narrow their ranges",
       {row(QuantizationStrategy::Q5_K_M, 2, 100, 99.9, 100.1, 0.03), row(QuantizationStrategy::Q6_K, 2, 95.3, 95.2, 95.4, 0.01)},
       "Q6_K/2", "Q5_K_M"},
      {"medians just over 5% apart with narrow ranges do not",
       {row(QuantizationStrategy::Q5_K_M, 2, 100, 99.9, 100.1, 0.03), row(QuantizationStrategy::Q6_K, 2, 95.0, 94.9, 95.1, 0.01)},
       "Q5_K_M/2", std::nullopt},
      {"the source file counts as no loss",
       {row(QuantizationStrategy::Q8_0, 2, 50, 48, 52, 0.001), row(QuantizationStrategy::F16, 2, 49, 47, 51, std::nullopt, true)},
       "F16/2", "Q8_0"},
      {"same quality: fewer threads",
       {row(QuantizationStrategy::Q4_0, 2, 100, 95, 105, 0.2), row(QuantizationStrategy::Q4_0, 1, 99, 96, 103, 0.2)},
       "Q4_0/1", "Q4_0"},
      {"unknown quality never wins a tie",
       {row(QuantizationStrategy::Q4_0, 2, 100, 95, 105, 0.2), row(QuantizationStrategy::Q3_K_M, 2, 99, 96, 103, std::nullopt)},
       "Q4_0/2", "Q3_K_M"},
      {"a copy within the budget by order wins a tie against a coarser scored one",
       {row(QuantizationStrategy::Q5_K_M, 2, 100, 99, 101, 0.03), row(QuantizationStrategy::Q6_K, 2, 98, 97, 99, std::nullopt)},
       "Q6_K/2", "Q5_K_M", {QuantizationStrategy::Q6_K}},
      {"and loses one against a finer scored one",
       {row(QuantizationStrategy::Q5_K_M, 2, 100, 99, 101, std::nullopt), row(QuantizationStrategy::Q8_0, 2, 98, 97, 99, 0.001)},
       "Q8_0/2", "Q5_K_M", {QuantizationStrategy::Q5_K_M}},
      {"and against the source file",
       {row(QuantizationStrategy::Q8_0, 2, 100, 99, 101, std::nullopt), row(QuantizationStrategy::F16, 2, 98, 97, 99, std::nullopt, true)},
       "F16/2", "Q8_0", {QuantizationStrategy::Q8_0}},
      {"two copies placed by order: the finer wins",
       {row(QuantizationStrategy::Q6_K, 2, 100, 99, 101, std::nullopt), row(QuantizationStrategy::Q8_0, 2, 98, 97, 99, std::nullopt)},
       "Q8_0/2", "Q6_K", {QuantizationStrategy::Q6_K, QuantizationStrategy::Q8_0}},
      {"a row cut early does not tie with one measured in full",
       {row(QuantizationStrategy::Q4_0, 2, 100, 95, 105, 0.2),
        row(QuantizationStrategy::Q8_0, 2, 99, 96, 103, 0.001, false, true)},
       "Q4_0/2", std::nullopt},
  };
  // Taken by value because `choose_winner` reorders the rows it is given, and the table is const.
  for (Case c : cases) {
    std::vector<CopyQuality> standings;
    for (QuantizationStrategy q : c.placed_by_order) {
      // A standing made here has no statistics, so only the copy's place on the quality ladder can
      // decide such a tie.
      CopyQuality copy;
      copy.quantization = q;
      copy.standing = QualityStanding::WithinByOrder;
      standings.push_back(copy);
    }
    const auto tied_with = choose_winner(c.ranked, standings);
    EXPECT_EQ(names({c.ranked.front()}), c.winner + " ") << c.name << ": " << names(c.ranked);
    // Moving the winner to the front must neither drop the other row nor repeat one.
    EXPECT_EQ(c.ranked.size(), 2u) << c.name;
    // An ASSERT, because the comparison below dereferences both optionals; once they agree on
    // having a value, testing one is enough.
    ASSERT_EQ(tied_with.has_value(), c.tied_with.has_value()) << c.name;
    if (tied_with) {
      // Only the quantisation is compared. Where both rows are Q4_0, it is the winner's text, with
      // its thread count, that tells them apart.
      EXPECT_EQ(core::to_text(tied_with->quantization), *c.tied_with) << c.name;
    }
  }
}

// Rows whose requests were timed whole go by request time, however fast they generate; a tie is
// each median within the other's range of request times, or the medians within 5%.
TEST(Rank, RequestTimeBeforeGenerationRate) {
  // Takes the fastest total before the slowest, so the smaller number of milliseconds comes first.
  // The generation rate has no range of its own, which leaves the request times as the only
  // figures with a spread.
  const auto timed = [](QuantizationStrategy q, double gen_rate, double total, double fastest, double slowest) {
    MeasuredRow r = row(q, 2, gen_rate, gen_rate, gen_rate, std::nullopt);
    RequestTime median{.prompt_tokens_per_sec = 100.0, .gen_tokens_per_sec = gen_rate,
                       .time_to_first_token_ms = 10.0, .total_ms = total};
    r.request = RequestSummary{.median = median, .fastest_total_ms = fastest, .slowest_total_ms = slowest};
    return r;
  };
  // The rates run against the expected order on purpose: F16 generates fastest at 80 but has no
  // request time, so it goes last, and Q8_0 at 20 goes first because its request takes 700 ms
  // against 900.
  std::vector<MeasuredRow> rows{timed(QuantizationStrategy::Q4_0, 50.0, 900.0, 880.0, 950.0),
                                row(QuantizationStrategy::F16, 2, 80.0, 80.0, 80.0, std::nullopt),
                                timed(QuantizationStrategy::Q8_0, 20.0, 700.0, 690.0, 890.0)};
  rank(rows);
  EXPECT_EQ(names(rows), "Q8_0/2 Q4_0/2 F16/2 ");
  EXPECT_FALSE(tied(rows[0], rows[1]));  // 900 lies outside 690..890, 700 outside 880..950
  // From here `rows[0]` is Q8_0 and `rows[1]` is Q4_0, as `rank` left them. Each change widens one
  // range by just enough: 900 now lies in 690..905, but 700 is still below 880.
  rows[0].request->slowest_total_ms = 905.0;
  EXPECT_FALSE(tied(rows[0], rows[1]));  // one median in the other's range is not a tie
  // With 700 inside 695..950 as well, both medians lie in the other's range. They are 200 ms
  // apart, far beyond 5%, so the ranges alone make this tie.
  rows[1].request->fastest_total_ms = 695.0;
  EXPECT_TRUE(tied(rows[0], rows[1]));
  // Request times within 5% tie whatever their ranges; the rates do not decide them.
  rows[1].request = RequestSummary{.median = {.total_ms = 730.0}, .fastest_total_ms = 729.0, .slowest_total_ms = 731.0};
  // 30 ms on 700 is 4.3%. Since 700 lies outside 729..731, the ranges would give no tie here, and
  // rates of 20 and 50 would not either.
  EXPECT_TRUE(tied(rows[0], rows[1]));
  // 40 ms is 5.7% of 700 and 5.4% of 740, over the share whichever median it is taken of.
  rows[1].request->median.total_ms = 740.0;
  EXPECT_FALSE(tied(rows[0], rows[1]));
}

// Two rows show the less obvious rules. Q5_K_M on one thread equals the other Q5_K_M in quality
// and is slower, so a draw on one figure does not keep it on the frontier. Q3_K_M is the fastest
// of all, yet its unknown quality keeps it unmarked and also stops it from pushing Q4_0 off.
TEST(MarkFrontier, MarksTheRowsNoOtherBeatsOnBothSpeedAndQuality) {
  std::vector<MeasuredRow> rows{
      row(QuantizationStrategy::Q4_0, 2, 100, 100, 100, 0.2),     // fastest
      row(QuantizationStrategy::Q5_K_M, 2, 90, 90, 90, 0.04),     // closer, slower
      row(QuantizationStrategy::Q4_K_M, 2, 85, 85, 85, 0.1),      // beaten by Q5_K_M on both
      row(QuantizationStrategy::Q5_K_M, 1, 60, 60, 60, 0.04),     // same quality, slower
      row(QuantizationStrategy::F16, 2, 40, 40, 40, std::nullopt, true),  // the source: no loss
      row(QuantizationStrategy::Q3_K_M, 2, 120, 120, 120, std::nullopt),  // unknown quality
  };
  mark_frontier(rows);
  std::vector<bool> marked;
  for (const MeasuredRow& r : rows) marked.push_back(r.on_frontier);
  // The marks are compared in the order the rows were given, so this also fails if `mark_frontier`
  // reorders them.
  EXPECT_EQ(marked, (std::vector<bool>{true, true, false, false, true, false}));
}

// A report as a measurement leaves it: one row, the winner, and a copy judged over the budget.
MeasureReport stored_report() {
  // Fills the optional members that the JSON tests damage later, since a change such as
  // `j["tied_with"]["threads"]` needs an object there to act on. A new case may need its member
  // set here first.
  MeasureReport report;
  report.rows = {row(QuantizationStrategy::Q5_K_M, 2, 90, 88, 91, 0.04)};
  report.rows[0].on_frontier = true;
  // Timed whole with llama-bench: 512 prompt tokens at 400/s, 16 generated at 90/s.
  report.rows[0].knobs = LlamaKnobs{.flash_attention = true, .micro_batch = 128, .kv_cache = KvCacheType::F16};
  // 512 tokens at 400/s take 1280 ms and 16 at 90/s about 178 ms, so the median is near 1.46 s and
  // lies inside 1400..1600. The range has to hold it, because the reader refuses a median outside
  // its range.
  report.rows[0].request = RequestSummary{.median = *request_time(Workload{512, 16, 0}, 400.0, 90.0),
                                          .fastest_total_ms = 1400.0,
                                          .slowest_total_ms = 1600.0};
  report.best = {report.rows[0].config, {90.0, 1000.0 / 90.0, 1200}};
  report.baseline = row(QuantizationStrategy::F16, 2, 40, 39, 41, std::nullopt, true);
  report.busy_cores = 0.1;
  report.budget_s = 60.0;
  report.elapsed_s = 42.0;
  report.repetitions = 3;
  report.max_kld = 0.05;
  CopyQuality over;
  over.quantization = QuantizationStrategy::Q4_0;
  over.standing = QualityStanding::Over;
  // Borrows the row's figures, a mean KLD of 0.04, although the copy is marked as over a budget of
  // 0.05. `copy_quality_from_json` does not weigh a standing against its figures, so this reads
  // back.
  over.statistics = report.rows[0].quality;
  over.requantized_from = "Q8_0";
  report.quality = {over};
  report.tied_with = row(QuantizationStrategy::Q4_0, 2, 91, 89, 92, 0.2).config;
  report.failures = {{row(QuantizationStrategy::Q8_0, 4, 50, 50, 50, 0.001).config, "exit status 3"}};
  return report;
}

// The round trip is judged by writing the report again and comparing the two texts. A member that
// `to_json_value` leaves out is missing from both, so this test cannot notice its loss.
TEST(MeasureReportJson, QualityFiguresSurviveTheCacheAndDamagedOnesAreRefused) {
  const core::JsonValue json = to_json_value(stored_report());
  auto back = measure_report_from_json(json);
  ASSERT_TRUE(back) << back.error().chain_text();
  EXPECT_EQ(core::write_json(to_json_value(*back), core::JsonLayout::Compact),
            core::write_json(json, core::JsonLayout::Compact));

  // Each change works on a fresh copy, so one damage never hides another. True means the whole
  // report was refused, not just the damaged part.
  const auto damaged = [&](auto change) {
    core::JsonValue copy = json;
    change(copy);
    return !measure_report_from_json(copy);
  };
  EXPECT_TRUE(damaged([](core::JsonValue& j) { j["quality"][0]["standing"] = "excellent"; }));
  EXPECT_TRUE(damaged([](core::JsonValue& j) { j["quality"][0]["statistics"]["mean_kld"] = "low"; }));
  EXPECT_TRUE(damaged([](core::JsonValue& j) { j["rows"][0]["quality"] = 0.04; }));
  // A figure that is missing is refused like one of the wrong type; the row is not read with a
  // default in its place.
  EXPECT_TRUE(damaged([](core::JsonValue& j) { j["rows"][0].erase("fastest_tokens_per_sec"); }));
  EXPECT_TRUE(damaged([](core::JsonValue& j) { j["max_kld"] = "tight"; }));
  EXPECT_TRUE(damaged([](core::JsonValue& j) { j["tied_with"] = 3; }));
}

// The table also holds cases that must still be read, so bounds drawn too tightly fail here as
// well as bounds drawn too loosely.
TEST(MeasureReportJson, AFigureNoMachineGivesRefusesTheWholeReport) {
  const core::JsonValue json = to_json_value(stored_report());
  // Shows that the unchanged report is accepted, so a refusal below comes from the case's own
  // change.
  ASSERT_TRUE(measure_report_from_json(json));
  const struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each one
    // works only on the JSON it is handed.
    void (*change)(core::JsonValue&);
    bool refused;
  } cases[] = {
      {"a slow row on a large machine",
       [](core::JsonValue& j) {
         // The figures are changed together because they must still agree: (0.5 - 0.01) / 0.02
         // gives the spread of 24.5, and 1000 / 0.02 the latency of 50000 ms.
         j["rows"][0].update({{"tokens_per_sec", 0.02}, {"slowest_tokens_per_sec", 0.01},
                              {"fastest_tokens_per_sec", 0.5}, {"relative_spread", 24.5}, {"latency_ms", 50000.0},
                              {"threads", 512u}, {"runs", 40u}});
       },
       false},
      {"no figure for busy cores", [](core::JsonValue& j) { j["busy_cores"] = nullptr; }, false},
      {"a row from before knobs and whole requests",
       [](core::JsonValue& j) {
         // These four keys may be absent altogether, unlike the rates, so rows stored without them
         // can still be read.
         for (const char* key : {"flash_attention", "micro_batch", "kv_cache_type", "request"}) j["rows"][0].erase(key);
       },
       false},
      {"flash attention left to llama.cpp", [](core::JsonValue& j) { j["rows"][0]["flash_attention"] = nullptr; }, false},
      {"flash attention \"yes\"", [](core::JsonValue& j) { j["rows"][0]["flash_attention"] = "yes"; }, true},
      {"a micro-batch of 0", [](core::JsonValue& j) { j["rows"][0]["micro_batch"] = 0; }, true},
      {"a KV cache of q2", [](core::JsonValue& j) { j["rows"][0]["kv_cache_type"] = "q2"; }, true},
      {"a request of -1 ms", [](core::JsonValue& j) { j["rows"][0]["request"]["total_ms"] = -1.0; }, true},
      {"a request's median outside its range",
       [](core::JsonValue& j) { j["rows"][0]["request"]["total_ms"] = 2000.0; }, true},
      {"a request's prompt at 1e300 tokens/s",
       [](core::JsonValue& j) { j["rows"][0]["request"]["prompt_tokens_per_sec"] = 1e300; }, true},
      {"a request without its first token", [](core::JsonValue& j) { j["rows"][0]["request"].erase("time_to_first_token_ms"); },
       true},
      {"the winner at -8708 tokens/s", [](core::JsonValue& j) { j["best"]["metrics"]["tokens_per_sec"] = -8708.0; }, true},
      {"the winner at 1e300 tokens/s", [](core::JsonValue& j) { j["best"]["metrics"]["tokens_per_sec"] = 1e300; }, true},
      {"the winner on 4e9 threads", [](core::JsonValue& j) { j["best"]["config"]["threads"] = 4'000'000'000u; }, true},
      {"a row at 0 tokens/s", [](core::JsonValue& j) { j["rows"][0]["tokens_per_sec"] = 0.0; }, true},
      {"a row at 1e-300 tokens/s", [](core::JsonValue& j) { j["rows"][0]["tokens_per_sec"] = 1e-300; }, true},
      {"a row's spread of -5", [](core::JsonValue& j) { j["rows"][0]["relative_spread"] = -5.0; }, true},
      {"a row's spread of 1e300", [](core::JsonValue& j) { j["rows"][0]["relative_spread"] = 1e300; }, true},
      {"a row's fastest run at 1e300", [](core::JsonValue& j) { j["rows"][0]["fastest_tokens_per_sec"] = 1e300; }, true},
      {"a row's median above its fastest run", [](core::JsonValue& j) { j["rows"][0]["tokens_per_sec"] = 95.0; }, true},
      {"a row of no runs", [](core::JsonValue& j) { j["rows"][0]["runs"] = 0; }, true},
      {"a row of 4e9 runs", [](core::JsonValue& j) { j["rows"][0]["runs"] = 4'000'000'000u; }, true},
      {"a row on 4e9 threads", [](core::JsonValue& j) { j["rows"][0]["threads"] = 4'000'000'000u; }, true},
      {"a row's latency of 0", [](core::JsonValue& j) { j["rows"][0]["latency_ms"] = 0.0; }, true},
      {"a row's memory of 1e19 MB",
       [](core::JsonValue& j) { j["rows"][0]["peak_memory_mb"] = 10'000'000'000'000'000'000u; }, true},
      {"a row's KLD of -5", [](core::JsonValue& j) { j["rows"][0]["quality"]["mean_kld"]["value"] = -5.0; }, true},
      {"a row's KLD error of 1e300",
       [](core::JsonValue& j) { j["rows"][0]["quality"]["mean_kld"]["error"] = 1e300; }, true},
      {"a row's same top of 250 %",
       [](core::JsonValue& j) { j["rows"][0]["quality"]["same_top_percent"]["value"] = 250.0; }, true},
      {"a row's perplexity ratio of 0", [](core::JsonValue& j) { j["rows"][0]["quality"]["ppl_ratio"]["value"] = 0.0; },
       true},
      {"the baseline at -1 tokens/s", [](core::JsonValue& j) { j["baseline"]["tokens_per_sec"] = -1.0; }, true},
      {"a copy's p99 KLD of 1e300",
       [](core::JsonValue& j) { j["quality"][0]["statistics"]["p99_kld"] = 1e300; }, true},
      {"the tie on 4e9 threads", [](core::JsonValue& j) { j["tied_with"]["threads"] = 4'000'000'000u; }, true},
      {"a failure on no threads", [](core::JsonValue& j) { j["failures"][0]["threads"] = 0; }, true},
      {"4e9 busy cores", [](core::JsonValue& j) { j["busy_cores"] = 4e9; }, true},
      {"a budget of -5 s", [](core::JsonValue& j) { j["budget_s"] = -5.0; }, true},
      {"1e300 s elapsed", [](core::JsonValue& j) { j["elapsed_s"] = 1e300; }, true},
      {"no repetitions", [](core::JsonValue& j) { j["repetitions"] = 0; }, true},
      {"a quality budget of -1", [](core::JsonValue& j) { j["max_kld"] = -1.0; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::JsonValue copy = json;
    c.change(copy);
    const auto read = measure_report_from_json(copy);
    // The error text is asked for only when reading failed; a report that was wrongly accepted
    // prints "read" instead.
    EXPECT_EQ(!read, c.refused) << (read ? std::string("read") : read.error().chain_text());
  }
}

}  // namespace
}  // namespace quenrith::optimizer
