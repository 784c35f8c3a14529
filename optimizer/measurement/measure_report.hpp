// MeasureReport: what a measurement found, row by row, and its JSON form.
//
// Rows are the configurations measured, each with the medians of its timed runs; the default
// configuration's row is kept apart as the baseline the winner is compared with. The JSON form
// is what `to_json()` shows and what the measurement cache keeps; reading it back accepts only
// a whole, well-formed report whose figures have the types they were written with and lie
// within their physical bounds (core/plausible_figures.hpp).
// Plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "core/records.hpp"
#include "optimizer/measurement/forecast.hpp"
#include "optimizer/measurement/quality/copy_quality.hpp"
#include "optimizer/measurement/drafting/drafting_outcome.hpp"
#include "optimizer/measurement/timing/successive_halving.hpp"
#include "optimizer/workload/llama_knobs.hpp"
#include "optimizer/workload/request_summary.hpp"
#include "optimizer/workload/workload.hpp"

namespace quenrith::optimizer {

struct MeasuredRow {
  core::RuntimeConfig config;
  RunSummary summary;      // medians of the timed runs
  std::uint32_t runs = 0;  // timed runs
  bool cut_early = false;  // fewer than the requested repetitions
  bool source_file = false;  // ran the source file as it is, not a copy
  std::optional<KldStatistics> quality;  // the copy's against the source, when measured
  bool on_frontier = false;  // no other row is both at least as fast and at least as close to the source
  bool disturbed = false;    // a timed run it kept had other work beside it (never stored)
  std::optional<LlamaKnobs> knobs;        // llama.cpp's settings beyond the configuration, when timed with them
  std::optional<RequestSummary> request;  // the workload's requests, when timed whole
};

struct FailedConfig {
  core::RuntimeConfig config;
  std::string reason;
};

struct MeasureReport {
  core::OptimizationResult best;            // the winner, its figures measured medians
  std::vector<MeasuredRow> rows;            // every measured configuration, best first
  std::optional<MeasuredRow> baseline;      // the runtime's default configuration
  std::vector<FailedConfig> failures;       // configurations whose run failed
  std::vector<std::string> notes;           // what was skipped and why
  bool busy_machine = false;                // other work kept more than half a core busy
  std::optional<double> busy_cores;
  bool budget_exhausted = false;            // runs were left out to keep the budget
  double budget_s = 0.0;
  bool auto_budget = false;                 // the budget was the forecast's (`auto`)
  std::optional<Forecast> forecast;         // what the measurement expected to do, said before it
  std::optional<Forecast> spent;            // the seconds each stage really took (counts not kept)
  double elapsed_s = 0.0;
  std::uint32_t repetitions = 0;
  std::optional<std::filesystem::path> output_path;  // the chosen copy, written for a GGUF source
  std::optional<double> max_kld;            // the quality budget; absent: the choice is by speed only
  // Which text calibrated the importance matrices and which scored the copies
  // (calibration_text.hpp's description); empty when quality was not judged.
  std::string texts;
  std::vector<CopyQuality> quality;         // every copy judged, over the budget or not
  std::optional<core::RuntimeConfig> tied_with;  // the row the winner tied with on speed
  std::optional<Workload> workload;         // the request measured for; absent in reports from before
  // The chosen llama.cpp configuration as command lines (run_command.hpp), once its file is written.
  struct Commands {
    std::string llama_server;
    std::string llama_cli;
    std::string modelfile;
  };
  std::optional<Commands> commands;
  // The winner through llama-server with and without drafting, for a request that generates.
  std::optional<DraftingOutcome> drafting;
  // The servers a split model ran across ("host:port,..."); empty: this machine alone.
  std::string rpc;

  // The winner's rate over the default configuration's, when both were measured.
  std::optional<double> speedup() const;
};

// Best first: the rows measured in full (every requested repetition), then the rows cut early;
// within each, the rows whose requests were timed whole by median request time, then the others
// by median rate (their request time is not known). Rounds survived would rank the default configuration, which is kept
// in every round whatever its rate, above faster rows.
void rank(std::vector<MeasuredRow>& rows);

// Medians this close are not told apart from one call to the next: on a quiet machine the same
// configuration's median request time moved by up to 5% between calls, more than its runs moved
// within one, so a faster row by less would win or lose by the hour it was measured at.
inline constexpr double kTieShare = 0.05;

// Whether two rows tie on speed: their medians (of request times, when both were timed whole,
// else of rates) within kTieShare of each other, or each within the other's range of timed runs.
bool tied(const MeasuredRow& a, const MeasuredRow& b);

// The winner among ranked rows: the first, unless rows of its kind (measured in full or cut
// early) tie with it on speed; then the closest to the source (the source file itself counts
// as no loss; a copy `standings` place within the budget by order as its place on the ladder
// makes it; an unknown quality as the worst), then the fewest threads. Moves the winner to the
// front and returns the row it tied with, if any.
std::optional<core::RuntimeConfig> choose_winner(std::vector<MeasuredRow>& rows,
                                                 std::span<const CopyQuality> standings = {});

// Marks the rows no other row beats on both speed and quality (rows of unknown quality are
// never marked).
void mark_frontier(std::vector<MeasuredRow>& rows);

// A row as one flat JSON object: runtime, quantization, threads, batch_size, gpu_layers,
// tokens_per_sec, relative_spread, slowest_tokens_per_sec, fastest_tokens_per_sec, latency_ms,
// peak_memory_mb, peak_memory_measured (whether the figure is measured MiB or the weights' size
// in MB), runs, cut_early, source_file, quality (copy_quality.hpp's statistics, or null),
// on_frontier.
core::JsonValue to_json_value(const MeasuredRow& row);
// A failed configuration: its five members and "reason".
core::JsonValue to_json_value(const FailedConfig& failed);

// The report as JSON (what `to_json()` and the cache hold), and back.
core::JsonValue to_json_value(const MeasureReport& report);
core::Result<MeasureReport> measure_report_from_json(const core::JsonValue& value);


// The stored report in `file`; absent when there is none or it is not a whole, valid report.
std::optional<MeasureReport> load_report(const std::filesystem::path& file);
core::Result<void> store_report(const std::filesystem::path& file, const MeasureReport& report);

}  // namespace quenrith::optimizer
