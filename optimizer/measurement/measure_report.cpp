/*
 * Orders measured rows, settles ties on speed by closeness to the source, marks the rows no other
 * row beats, and turns a whole report into JSON and back. rank has to run before choose_winner,
 * which takes the first row as the leader and moves its choice to the front; mark_frontier
 * compares rows pairwise and needs no order. Reading mirrors writing: member types are tested
 * first, then figures against their bounds, and one bad row or figure refuses the whole report.
 * load_report therefore yields either a complete report or nothing.
 */
#include "optimizer/measurement/measure_report.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/quantization_kinds.hpp"
#include "core/plausible_figures.hpp"
#include "core/record_json.hpp"
#include "optimizer/measurement/quality/quality_ladder.hpp"
#include "platform/state_files.hpp"

namespace quenrith::optimizer {
namespace {

// 4 MiB (4 * 1,048,576 bytes), passed to the read in load_report as its size limit.
constexpr std::size_t kMaxReportBytes = 4 << 20;

// Mean KL divergence from the source: none for the source file itself, unknown as the worst.
double loss(const MeasuredRow& row) {
  // Tested before the quality, so a source row that carries no statistics counts as lossless
  // instead of falling through to infinity.
  if (row.source_file) return 0.0;
  // Infinity loses to any finite divergence, makes two unscored rows compare equal, and is what
  // mark_frontier filters out with isfinite.
  return row.quality ? row.quality->mean_kld.value : std::numeric_limits<double>::infinity();
}

// How close `a` is to the source against `b`: below zero closer, zero as close. The source file
// first; a copy within the budget by order against a scored or another placed copy by their
// places on the ladder, the finer closer (the order placed it, not a figure); else the figures,
// an unknown quality last.
int closeness(const MeasuredRow& a, const MeasuredRow& b, std::span<const CopyQuality> standings) {
  // Matches on quantization alone, so rows that differ only in threads or batch share their copy's
  // standing. A row with its own score is not treated as placed by order, even if the standings
  // list it so.
  const auto by_order = [&](const MeasuredRow& row) {
    if (row.quality || row.source_file) return false;
    return std::any_of(standings.begin(), standings.end(), [&](const CopyQuality& copy) {
      return copy.quantization == row.config.quantization && copy.standing == QualityStanding::WithinByOrder;
    });
  };
  const auto rank_a = ladder_rank(a.config.quantization);
  const auto rank_b = ladder_rank(b.config.quantization);
  // Ladder places decide only when at least one row was placed by order and the other is placed or
  // scored. A source row without statistics fails this test and is settled by loss: 0 against the
  // placed copy's infinity, so the source is closer.
  const bool placed = (by_order(a) || by_order(b)) && (a.quality || by_order(a)) && (b.quality || by_order(b));
  // The lower rank is the finer copy. If either quantization has no place on the ladder, the
  // comparison falls back to the losses.
  if (placed && rank_a && rank_b) return *rank_a < *rank_b ? -1 : (*rank_a > *rank_b ? 1 : 0);
  return loss(a) < loss(b) ? -1 : (loss(a) > loss(b) ? 1 : 0);
}

}  // namespace

// Absent without a baseline or when its rate is not above zero; the negated test also catches NaN,
// and it keeps the division defined. A best of 30 tokens/s over a baseline of 20 gives 1.5.
std::optional<double> MeasureReport::speedup() const {
  if (!baseline || !(baseline->summary.tokens_per_sec > 0.0)) return std::nullopt;
  return best.metrics.tokens_per_sec / baseline->summary.tokens_per_sec;
}

void rank(std::vector<MeasuredRow>& rows) {
  // The sort is stable, so rows equal on every key keep the order they came in.
  std::stable_sort(rows.begin(), rows.end(), [](const MeasuredRow& a, const MeasuredRow& b) {
    if (a.cut_early != b.cut_early) return !a.cut_early;
    // Past this line both rows have a request or neither has, which is why the next line may read
    // b.request after testing only a.request.
    if (a.request.has_value() != b.request.has_value()) return a.request.has_value();
    // Times sort ascending and rates descending: less time is better, more tokens per second is
    // better.
    if (a.request) return a.request->median.total_ms < b.request->median.total_ms;
    return a.summary.tokens_per_sec > b.summary.tokens_per_sec;
  });
}

bool tied(const MeasuredRow& a, const MeasuredRow& b) {
  // The share is taken of the smaller figure, so the order of the arguments does not matter. 100
  // and 104 are close (4 against an allowance of 5); 100 and 107 are not (7 against 5).
  const auto close = [](double x, double y) { return std::abs(x - y) <= kTieShare * std::min(x, y); };
  // Request times are compared only when both rows have them; if one lacks a request, both are
  // judged by token rate.
  if (a.request && b.request) {
    const auto within = [](double median, const RequestSummary& range) {
      return median >= range.fastest_total_ms && median <= range.slowest_total_ms;
    };
    // Each median has to lie in the other's range; one wide range is not enough. A median of 100
    // ms in 95..125 and one of 120 ms in 98..130 are 20 ms apart, beyond the 5% share, yet tie
    // because 120 lies in the first range and 100 in the second.
    return close(a.request->median.total_ms, b.request->median.total_ms) ||
           (within(a.request->median.total_ms, *b.request) && within(b.request->median.total_ms, *a.request));
  }
  // The bounds swap places against the request case: the slowest run has the lowest rate but the
  // longest time.
  const auto within = [](double median, const RunSummary& range) {
    return median >= range.slowest_tokens_per_sec && median <= range.fastest_tokens_per_sec;
  };
  return close(a.summary.tokens_per_sec, b.summary.tokens_per_sec) ||
         (within(a.summary.tokens_per_sec, b.summary) && within(b.summary.tokens_per_sec, a.summary));
}

// Expects rows already ordered by rank. The result is the configuration tied with the winner, not
// the winner, which the caller finds at rows[0].
std::optional<core::RuntimeConfig> choose_winner(std::vector<MeasuredRow>& rows,
                                                 std::span<const CopyQuality> standings) {
  if (rows.size() < 2) return std::nullopt;
  std::size_t chosen = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // Ties are tested against the leader, not the current choice, so they cannot chain. With
    // medians of 100, 96 and 92 tokens/s and narrow ranges, 96 ties with 100, but 92 does not (8
    // against an allowance of 4.6), although it is close to 96.
    if (rows[i].cut_early != rows[0].cut_early || !tied(rows[0], rows[i])) continue;
    const int closer = closeness(rows[i], rows[chosen], standings);
    // Both comparisons are strict, so a row equal in closeness and threads does not displace an
    // earlier, better ranked one.
    if (closer < 0 || (closer == 0 && rows[i].config.threads < rows[chosen].config.threads)) chosen = i;
  }
  // The row the winner tied with: the leader when the tie moved the choice, else the next tied one.
  std::optional<core::RuntimeConfig> partner;
  if (chosen != 0) {
    // Copied before the rotation, after which rows[0] is the winner and no longer the old leader.
    partner = rows[0].config;
    // Rotating instead of swapping keeps the other rows in rank order: with the third of A B C D
    // chosen, the result is C A B D.
    std::rotate(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(chosen),
                rows.begin() + static_cast<std::ptrdiff_t>(chosen) + 1);
  } else {
    // The leader kept its place, so the first row tied with it in rank order is reported; with no
    // tie the result stays empty.
    for (std::size_t i = 1; i < rows.size() && !partner; ++i) {
      if (rows[i].cut_early == rows[0].cut_early && tied(rows[0], rows[i])) partner = rows[i].config;
    }
  }
  return partner;
}

void mark_frontier(std::vector<MeasuredRow>& rows) {
  for (MeasuredRow& row : rows) {
    // A row is beaten by one at least as good on both counts and strictly better on one. Against
    // 50 tokens/s at a loss of 0.02, a row of 40 at 0.01 stays and a row of 40 at 0.03 drops out.
    // The strict part also lets a row be compared with itself, and leaves exact equals all marked.
    // Speed here is the token rate, even for rows with timed requests.
    row.on_frontier = std::isfinite(loss(row)) && std::none_of(rows.begin(), rows.end(), [&](const MeasuredRow& other) {
      const double speed = other.summary.tokens_per_sec;
      const double other_loss = loss(other);
      return speed >= row.summary.tokens_per_sec && other_loss <= loss(row) &&
             (speed > row.summary.tokens_per_sec || other_loss < loss(row));
    });
  }
}

core::JsonValue to_json_value(const MeasuredRow& row) {
  // Flat: the configuration's own members first, then the figures.
  core::JsonValue value = core::to_json_value(row.config);
  value["tokens_per_sec"] = row.summary.tokens_per_sec;
  value["relative_spread"] = row.summary.relative_spread;
  value["slowest_tokens_per_sec"] = row.summary.slowest_tokens_per_sec;
  value["fastest_tokens_per_sec"] = row.summary.fastest_tokens_per_sec;
  value["latency_ms"] = row.summary.latency_ms;
  value["peak_memory_mb"] = row.summary.peak_memory_mb;
  // Derived from the runtime, so never read back: measured MiB, or the weights' size in MB.
  value["peak_memory_measured"] = core::measures_peak_memory(row.config.runtime);
  value["runs"] = row.runs;
  value["cut_early"] = row.cut_early;
  value["source_file"] = row.source_file;
  // Derived from the kind, so never read back: the copy was made with an importance matrix.
  value["imatrix"] = core::needs_importance_matrix(row.config.quantization);
  // Null when unscored, not left out: row_from_json fetches this key as a member and then tests it
  // for null.
  value["quality"] = row.quality ? statistics_json(*row.quality) : core::JsonValue();
  value["on_frontier"] = row.on_frontier;
  // row_from_json does not take this back, so a row read from JSON has the default, false.
  value["disturbed"] = row.disturbed;
  // These keys are written together or not at all; row_from_json takes the presence of micro_batch
  // as the sign that the row has knobs.
  if (row.knobs) {
    value["flash_attention"] = core::json_or_null(row.knobs->flash_attention);
    value["micro_batch"] = row.knobs->micro_batch;
    value["kv_cache_type"] = std::string(to_text(row.knobs->kv_cache));
    // llama.cpp's default placement across servers, or the one timed (its -ngl is gpu_layers).
    value["tensor_split"] = row.knobs->placement ? core::JsonValue(row.knobs->placement->tensor_split) : core::JsonValue();
  }
  // Left out when there is no request; the reader accepts a missing key as well as null.
  if (row.request) value["request"] = to_json_value(*row.request);
  return value;
}

// The configuration's members and the reason share one flat object, so the reader can parse the
// configuration straight from it.
core::JsonValue to_json_value(const FailedConfig& failed) {
  core::JsonValue value = core::to_json_value(failed.config);
  value["reason"] = failed.reason;
  return value;
}

namespace {

// Reads the required members, then the optional groups, and checks bounds last, when everything
// has its type. The first problem found is returned as the error, and no partly filled row gets
// out.
core::Result<MeasuredRow> row_from_json(const core::JsonValue& value) {
  if (!value.is_object()) return core::fail("row is not an object");
  auto config = core::runtime_config_from_json(value);
  if (!config) return core::fail(config.error());
  core::RecordReader read(value);
  MeasuredRow row;
  row.config = *config;
  row.summary.tokens_per_sec = read.number("tokens_per_sec");
  row.summary.relative_spread = read.number("relative_spread");
  row.summary.slowest_tokens_per_sec = read.number("slowest_tokens_per_sec");
  row.summary.fastest_tokens_per_sec = read.number("fastest_tokens_per_sec");
  row.summary.latency_ms = read.number("latency_ms");
  row.summary.peak_memory_mb = read.u64("peak_memory_mb");
  row.runs = read.u32("runs");
  row.cut_early = read.boolean("cut_early");
  row.source_file = read.boolean("source_file");
  row.on_frontier = read.boolean("on_frontier");
  const core::JsonValue& quality = read.member("quality");
  // One test covers the whole run of reads above, and comes before the quality value is
  // interpreted.
  if (read.error()) return core::fail(read.error()->context("malformed row"));
  if (!quality.is_null()) {
    row.quality = statistics_from_json(quality);
    if (!row.quality) return core::fail("malformed row: quality");
  }
  // Reports from before knobs and whole requests have neither.
  if (value.contains("micro_batch")) {
    LlamaKnobs knobs;
    const auto flash = value.find("flash_attention");
    // The key has to be there once micro_batch is: null means the setting was left unset, which
    // differs from false, and another type is refused.
    if (flash == value.end() || !(flash->is_null() || flash->is_boolean())) {
      return core::fail("malformed row: flash_attention");
    }
    if (flash->is_boolean()) knobs.flash_attention = flash->get<bool>();
    knobs.micro_batch = read.u32("micro_batch");
    const std::string cache = read.text("kv_cache_type");
    if (read.error()) return core::fail(read.error()->context("malformed row"));
    // Compared with the very strings to_text gives the writer, so the accepted spellings follow
    // it. Another cache type needs adding both here and in the mapping below, which takes whatever
    // is not Q8_0 as F16.
    if (cache != to_text(KvCacheType::F16) && cache != to_text(KvCacheType::Q8_0)) {
      return core::fail("malformed row: unknown KV cache type");
    }
    knobs.kv_cache = cache == to_text(KvCacheType::Q8_0) ? KvCacheType::Q8_0 : KvCacheType::F16;
    if (knobs.micro_batch == 0) return core::fail("malformed row: a micro-batch of 0");
    // Rows from before splits across machines have no placement.
    if (const auto split = value.find("tensor_split"); split != value.end() && !split->is_null()) {
      if (!split->is_string() || !valid_tensor_split(split->get<std::string>())) {
        return core::fail("malformed row: tensor_split");
      }
      // The layer count comes from the row's own configuration, as the writer stores it only
      // there.
      knobs.placement = LayerPlacement{.gpu_layers = row.config.gpu_layers, .tensor_split = split->get<std::string>()};
    }
    row.knobs = knobs;
  }
  if (const auto found = value.find("request"); found != value.end() && !found->is_null()) {
    if (!found->is_object()) return core::fail("malformed row: request");
    auto summary = request_summary_from_json(*found);
    if (!summary) return core::fail(summary.error().context("malformed row: request"));
    row.request = *summary;
  }
  using core::Figure;
  // Types are right by now; this tests magnitudes. One checker gathers the configuration's and the
  // row's figures, and its error is looked at once after the chain.
  core::FigureCheck check;
  core::check_figures(check, row.config);
  check(Figure::TokensPerSec, row.summary.tokens_per_sec)(Figure::RelativeSpread, row.summary.relative_spread)(
      Figure::TokensPerSec, row.summary.slowest_tokens_per_sec)(Figure::TokensPerSec, row.summary.fastest_tokens_per_sec)(
      Figure::LatencyMs, row.summary.latency_ms)(Figure::PeakMemoryMb, static_cast<double>(row.summary.peak_memory_mb))(
      Figure::RunCount, row.runs);
  if (check.error()) return core::fail(check.error()->context("row"));
  // The median of the timed runs lies within their range.
  if (!(row.summary.slowest_tokens_per_sec <= row.summary.tokens_per_sec &&
        row.summary.tokens_per_sec <= row.summary.fastest_tokens_per_sec)) {
    // The condition is a negated conjunction, so a NaN among the three would be refused too. A
    // median of 45 with runs from 40 to 50 passes; 55 with the same runs does not.
    return core::fail("row: the median speed lies outside the runs' range");
  }
  return row;
}

}  // namespace

// speedup, output_path and commands go out but are not read back: a report loaded from JSON has no
// output path or commands, and works its speedup out again from best and baseline.
core::JsonValue to_json_value(const MeasureReport& report) {
  core::JsonValue value = core::JsonValue::object();
  value["best"] = core::to_json_value(report.best);
  core::JsonValue rows = core::JsonValue::array();
  for (const MeasuredRow& row : report.rows) rows.push_back(to_json_value(row));
  value["rows"] = std::move(rows);
  value["baseline"] = report.baseline ? to_json_value(*report.baseline) : core::JsonValue();
  const auto speedup = report.speedup();
  value["speedup"] = core::json_or_null(speedup);
  core::JsonValue failures = core::JsonValue::array();
  for (const FailedConfig& failed : report.failures) {
    failures.push_back(to_json_value(failed));
  }
  value["failures"] = std::move(failures);
  value["notes"] = report.notes;
  value["busy_machine"] = report.busy_machine;
  value["busy_cores"] = core::json_or_null(report.busy_cores);
  value["budget_exhausted"] = report.budget_exhausted;
  value["budget_s"] = report.budget_s;
  value["auto_budget"] = report.auto_budget;
  // Forecast and spent share one JSON form, so forecast_from_json reads both.
  value["forecast"] = report.forecast ? forecast_json(*report.forecast) : core::JsonValue();
  value["spent"] = report.spent ? forecast_json(*report.spent) : core::JsonValue();
  value["elapsed_s"] = report.elapsed_s;
  value["repetitions"] = report.repetitions;
  value["output_path"] = report.output_path ? core::JsonValue(core::display_path(*report.output_path)) : core::JsonValue();
  value["max_kld"] = core::json_or_null(report.max_kld);
  value["texts"] = report.texts;
  value["commands"] = report.commands ? core::JsonValue{{"llama_server", report.commands->llama_server},
                                                        {"llama_cli", report.commands->llama_cli},
                                                        {"modelfile", report.commands->modelfile}}
                                      : core::JsonValue();
  value["drafting"] = report.drafting ? to_json_value(*report.drafting) : core::JsonValue();
  // An empty list of servers becomes null, since the reader refuses an empty string here.
  value["rpc"] = report.rpc.empty() ? core::JsonValue() : core::JsonValue(report.rpc);
  value["workload"] = report.workload ? core::JsonValue{{"prompt_tokens", report.workload->prompt_tokens},
                                                        {"gen_tokens", report.workload->gen_tokens},
                                                        {"depth", report.workload->depth}}
                                      : core::JsonValue();
  core::JsonValue quality = core::JsonValue::array();
  for (const CopyQuality& copy : report.quality) quality.push_back(to_json_value(copy));
  value["quality"] = std::move(quality);
  value["tied_with"] = report.tied_with ? core::to_json_value(*report.tied_with) : core::JsonValue();
  return value;
}

// Takes the plain members first, then the lists, and stops at the first problem. Keys looked up
// with find may be absent and leave their field at its default; the others go through the reader,
// whose error is tested once before the lists are walked.
core::Result<MeasureReport> measure_report_from_json(const core::JsonValue& value) {
  if (!value.is_object()) return core::fail("report is not an object");
  core::RecordReader read(value);
  MeasureReport report;
  auto best = core::optimization_result_from_json(read.member("best"));
  if (!best) return core::fail(best.error());
  report.best = *best;
  // Only fetched here; their contents are looked at after the reader's error has been tested.
  const core::JsonValue& rows = read.member("rows");
  const core::JsonValue& baseline = read.member("baseline");
  const core::JsonValue& failures = read.member("failures");
  report.notes = read.texts("notes");
  report.busy_machine = read.boolean("busy_machine");
  report.busy_cores = read.optional_number("busy_cores");
  report.budget_exhausted = read.boolean("budget_exhausted");
  report.budget_s = read.number("budget_s");
  report.elapsed_s = read.number("elapsed_s");
  // More lenient than its neighbours: a missing or non-boolean value leaves false and does not
  // refuse the report.
  if (const auto found = value.find("auto_budget"); found != value.end() && found->is_boolean()) {
    report.auto_budget = found->get<bool>();
  }
  // Absent and null both mean no forecast, but one that is present and malformed refuses the whole
  // report; spent follows the same rule.
  if (const auto found = value.find("forecast"); found != value.end() && !found->is_null()) {
    auto forecast = forecast_from_json(*found);
    if (!forecast) return core::fail("malformed report: forecast");
    report.forecast = *forecast;
  }
  if (const auto found = value.find("spent"); found != value.end() && !found->is_null()) {
    auto spent = forecast_from_json(*found);
    if (!spent) return core::fail("malformed report: spent");
    report.spent = *spent;
  }
  report.repetitions = read.u32("repetitions");
  report.max_kld = read.optional_number("max_kld");
  // Reports from before the texts were shared out scored the whole text: they answer no call now.
  if (const auto found = value.find("texts"); found != value.end()) {
    if (!found->is_string()) return core::fail("malformed report: texts");
    report.texts = found->get<std::string>();
  }
  if (const auto found = value.find("rpc"); found != value.end() && !found->is_null()) {
    if (!found->is_string() || found->get<std::string>().empty()) return core::fail("malformed report: rpc");
    report.rpc = found->get<std::string>();
  }
  if (const auto found = value.find("drafting"); found != value.end() && !found->is_null()) {
    auto drafting = drafting_outcome_from_json(*found);
    if (!drafting) return core::fail(drafting.error());
    report.drafting = std::move(*drafting);
  }
  // Reports from before workloads have none, and answer no request for one.
  if (const auto found = value.find("workload"); found != value.end() && !found->is_null()) {
    if (!found->is_object()) return core::fail("malformed report: workload");
    core::RecordReader w(*found);
    // Filled by position, so the reads have to stay in the order of Workload's fields. Braces
    // evaluate left to right, and the error is tested before workload_problem judges the values.
    Workload workload{w.u32("prompt_tokens"), w.u32("gen_tokens"), w.u32("depth")};
    if (w.error()) return core::fail(w.error()->context("malformed report: workload"));
    if (auto problem = workload_problem(workload)) return core::fail("malformed report: workload: " + *problem);
    report.workload = workload;
  }
  const core::JsonValue& quality = read.member("quality");
  const core::JsonValue& tied_with = read.member("tied_with");
  // Covers each read made through this reader since the top of the function, including the two
  // members just fetched.
  if (read.error()) return core::fail(read.error()->context("malformed report"));
  using core::Figure;
  core::FigureCheck check;
  core::check_figures(check, report.best);
  // busy_cores and max_kld are handed over as optionals, without unwrapping them first.
  check(Figure::BusyCores, report.busy_cores)(Figure::Seconds, report.budget_s)(Figure::Seconds, report.elapsed_s)(
      Figure::RunCount, report.repetitions)(Figure::KlDivergence, report.max_kld);
  if (check.error()) return core::fail(*check.error());
  if (!quality.is_array()) return core::fail("malformed report: quality is a list");
  for (const core::JsonValue& copy : quality) {
    auto parsed = copy_quality_from_json(copy);
    if (!parsed) return core::fail("malformed report: a copy's quality");
    report.quality.push_back(*parsed);
  }
  if (!tied_with.is_null()) {
    auto config = core::runtime_config_from_json(tied_with);
    if (!config) return core::fail(config.error());
    // Adds to the checker already tested above; the error for these figures, and for those of the
    // failures, is picked up by the last test before the return.
    core::check_figures(check, *config);
    report.tied_with = *config;
  }
  if (!rows.is_array() || !failures.is_array()) return core::fail("malformed report: rows and failures are lists");
  for (const core::JsonValue& row : rows) {
    auto parsed = row_from_json(row);
    if (!parsed) return core::fail(parsed.error());
    report.rows.push_back(*parsed);
  }
  // A well-typed but empty list is refused too, so a report that was read back has at least one
  // row.
  if (report.rows.empty()) return core::fail("report without rows");
  if (!baseline.is_null()) {
    // The baseline passes the same checks as any other row, including the median lying within its
    // runs' range.
    auto parsed = row_from_json(baseline);
    if (!parsed) return core::fail(parsed.error());
    report.baseline = *parsed;
  }
  for (const core::JsonValue& failed : failures) {
    auto config = core::runtime_config_from_json(failed);
    if (!config) return core::fail(config.error());
    // A second reader on the same object: the configuration was parsed from it just above, and the
    // reason sits beside its members.
    core::RecordReader failure(failed);
    std::string reason = failure.text("reason");
    if (failure.error()) return core::fail(failure.error()->context("malformed failure"));
    core::check_figures(check, *config);
    report.failures.push_back({*config, std::move(reason)});
  }
  // Needed again because figures were added after the earlier test; without it an implausible
  // tied_with or failed configuration would be let through.
  if (check.error()) return core::fail(*check.error());
  return report;
}

// An unreadable file and a refused report both come back as absent, so the caller cannot tell them
// apart and the parser's message is dropped.
std::optional<MeasureReport> load_report(const std::filesystem::path& file) {
  const auto json = platform::read_kept_json(file, kMaxReportBytes);
  if (!json) return std::nullopt;
  auto report = measure_report_from_json(*json);
  if (!report) return std::nullopt;
  return *report;
}

// Writes the same JSON that load_report parses; a failed write is handed back to the caller, not
// swallowed.
core::Result<void> store_report(const std::filesystem::path& file, const MeasureReport& report) {
  return platform::write_kept_json(file, to_json_value(report));
}

}  // namespace quenrith::optimizer
