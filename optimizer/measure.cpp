#include "optimizer/measure.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text_format.hpp"
#include "hardware/profile.hpp"
#include "optimizer/measurement/calibration.hpp"
#include "optimizer/measurement/candidate_list.hpp"
#include "optimizer/measurement/candidate_runner.hpp"
#include "optimizer/measurement/quality_gate.hpp"
#include "optimizer/measurement/run_files.hpp"
#include "optimizer/measurement/successive_halving.hpp"
#include "optimizer/model_request.hpp"
#include "optimizer/prediction/machine_record.hpp"
#include "optimizer/result_cache.hpp"
#include "platform/cpu_load.hpp"
#include "platform/stop.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Other work above this many cores makes the figures unreliable.
constexpr double kBusyCores = 0.5;
constexpr std::chrono::milliseconds kLoadWindow{500};
// Quality runs may use this share of the budget; the rest is for timing. Quality figures are
// kept for good, so a later call has the whole budget for timing.
constexpr double kQualityShareOfBudget = 0.5;

std::optional<fs::path> report_file(const core::HardwareProfile& hw, const fs::path& model_path) {
  const auto key = cache_key(hw, model_path);
  if (!key) return std::nullopt;
  // A name of its own: optimize's entries are "{key}.json".
  return cache_file("measure-" + *key);
}

// Half a second of processor counters before anything runs: other work makes figures unreliable.
void check_load(MeasureReport& report, const core::Edition& edition, core::LineSink& sink) {
  report.busy_cores = platform::busy_cores(kLoadWindow);
  if (report.busy_cores && *report.busy_cores > kBusyCores) {
    report.busy_machine = true;
    sink.line(fmt::format("{}Warning: other processes keep {} cores busy; figures measured beside other work are "
                          "unreliable",
                          edition.log_prefix(), core::format_fixed(*report.busy_cores, 1)));
  }
}

// Judges every copy's quality and keeps in `grid` only what may win, and the default
// configuration, which every measurement compares the winner with.
void gate_by_quality(MeasureReport& report, std::vector<core::RuntimeConfig>& grid, std::optional<std::size_t>& baseline,
                     const RunFiles& files, const core::ModelInfo& model, const PredictionInputs* predictions,
                     const MeasureRequest& request, const std::function<double()>& elapsed,
                     const core::Edition& edition, core::LineSink& sink) {
  if (!baseline) return;
  const core::RuntimeConfig kept_always = grid[*baseline];
  const QualityGateSettings settings{.max_kld = *request.max_kld,
                                     .deadline_s = request.budget_s * kQualityShareOfBudget,
                                     .use_cache = request.use_cache};
  report.quality = judge_copies(grid, files, model, kept_always.quantization, predictions, settings, elapsed, edition, sink);
  const auto may_win = [&](core::QuantizationStrategy q) {
    return std::any_of(report.quality.begin(), report.quality.end(),
                       [&](const CopyQuality& c) { return c.quantization == q && c.may_win(); });
  };
  const std::size_t default_index = *baseline;
  std::vector<core::RuntimeConfig> kept;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    if (i == default_index) {
      baseline = kept.size();
      kept.push_back(grid[i]);
    } else if (may_win(grid[i].quantization)) {
      kept.push_back(grid[i]);
    }
  }
  grid = std::move(kept);
}

// The rows of the candidates that ran, the failures of those that did not.
void collect_rows(MeasureReport& report, const std::vector<core::RuntimeConfig>& grid, const HalvingOutcome& outcome,
                  const RunFiles& files, std::optional<std::size_t> baseline) {
  for (std::size_t i = 0; i < grid.size(); ++i) {
    const CandidateRuns& runs = outcome.candidates[i];
    if (runs.error) {
      report.failures.push_back({grid[i], runs.error->chain_text()});
      continue;
    }
    const auto summary = summarise(runs.timed);
    if (!summary) continue;
    std::optional<KldStatistics> quality;
    for (const CopyQuality& copy : report.quality) {
      if (copy.quantization == grid[i].quantization) quality = copy.statistics;
    }
    const MeasuredRow row{.config = grid[i],
                          .summary = *summary,
                          .runs = static_cast<std::uint32_t>(runs.timed.size()),
                          .cut_early = runs.cut_early,
                          .source_file = files.from_source.contains(grid[i].quantization),
                          .quality = quality,
                          .on_frontier = false};
    if (baseline && i == *baseline) report.baseline = row;
    report.rows.push_back(row);
  }
}

core::Error nothing_measured(const MeasureReport& report) {
  std::vector<std::string> reasons;
  for (const FailedConfig& failed : report.failures) {
    reasons.push_back(fmt::format("{}: {}", core::config_text(failed.config, true), failed.reason));
  }
  if (reasons.empty()) return core::Error("the time budget ran out before any configuration was measured");
  return core::Error(fmt::format("every configuration failed to run: {}", fmt::join(reasons, "; ")));
}

}  // namespace

core::Result<MeasureReport> measure(const MeasureRequest& request, const core::Edition& edition, core::LineSink& sink) {
  const auto started = Clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  const auto format = model_format_of(request.model_path, request.format);
  if (!format) return core::fail(format.error());
  if (request.max_kld) {
    if (auto problem = max_kld_problem(*request.max_kld)) return core::fail(*problem);
  }
  const auto read = read_model(request.model_path, *format, edition);
  if (!read) return core::fail(read.error());
  const core::ModelInfo& model = *read;
  const core::HardwareProfile hw = hardware::profile(edition);
  const fs::path target = derive_output_path(request.model_path, request.output_path);

  const std::optional<fs::path> cache_entry = report_file(hw, model.path);
  if (request.use_cache && cache_entry) {
    // A report chosen under another quality budget does not answer this one.
    if (auto hit = load_report(*cache_entry); hit && hit->max_kld == request.max_kld) {
      sink.line(fmt::format("{}Cache hit \u2014 returning the stored measurement (use --no-cache to measure again)",
                            edition.log_prefix()));
      const RunFiles kept = cached_run_files(*hit, model, hw);
      write_chosen_file(*hit, &kept, target, model, edition, sink);
      return *hit;
    }
  }

  MeasureReport report;
  report.budget_s = request.budget_s;
  report.repetitions = request.repetitions;
  report.max_kld = request.max_kld;
  check_load(report, edition, sink);

  const bool judge_quality = request.max_kld && model.format == core::ModelFormat::GGUF;
  std::vector<core::RuntimeConfig> grid = measured_grid(model, hw, judge_quality);
  keep_installed(grid, edition, sink, report.notes);
  if (grid.empty()) {
    return core::fail(fmt::format("no runtime for {} models is installed, so nothing can be measured",
                                  core::format_word(model.format)));
  }

  auto files = prepare_run_files(grid, model, hw, source_facts(model), edition, sink, report.notes);
  if (!files) return core::fail(files.error());

  // The most promising first, so that a budget that runs out leaves the likely winners measured.
  const auto predictions = machine_prediction_inputs(model, hw, sink, edition);
  if (!predictions) {
    sink.line(fmt::format("{}Warning: {}; candidates are ordered by the model-blind estimate", edition.log_prefix(),
                          predictions.error().chain_text()));
  }
  order_by_prediction(grid, predictions ? &*predictions : nullptr, hw);
  std::optional<std::size_t> baseline = default_config(grid, hw, *files);
  if (judge_quality) {
    gate_by_quality(report, grid, baseline, *files, model, predictions ? &*predictions : nullptr, request, elapsed,
                    edition, sink);
    if (platform::stop_requested()) return platform::interrupted();
  } else if (!request.max_kld) {
    report.notes.push_back("the choice is by speed only: the copies' quality was not measured (max_kld none)");
  }

  CandidateRunner runner(grid, model, *files, edition);
  std::vector<std::uint32_t> timed_so_far(grid.size(), 0);
  const RunCandidate run = [&](std::size_t i, RunKind kind) -> core::Result<core::BenchmarkResult> {
    if (platform::stop_requested()) return platform::interrupted();
    auto result = runner.run(i);
    const std::string which = kind == RunKind::WarmUp ? std::string("warm-up")
                                                      : fmt::format("run {}", ++timed_so_far[i]);
    const std::string outcome =
        result ? fmt::format("{} tok/s, {} ms per token", core::format_fixed(result->tokens_per_sec, 1),
                             core::format_fixed(result->latency_ms, 2))
               : "failed: " + result.error().chain_text();
    sink.line(fmt::format("[measure {}/{}] {} {}: {} ({} s of the budget left)", i + 1, grid.size(),
                          core::config_text(grid[i], true), which, outcome,
                          core::format_fixed(std::max(0.0, request.budget_s - elapsed()), 0)));
    return result;
  };
  const HalvingSettings halving{.budget_s = request.budget_s, .repetitions = request.repetitions, .always_keep = baseline};
  const HalvingOutcome outcome = successive_halving(grid.size(), halving, run, elapsed);
  report.budget_exhausted = outcome.budget_exhausted;
  // Stopped by the caller: nothing is chosen, written or stored.
  if (platform::stop_requested()) return platform::interrupted();

  collect_rows(report, grid, outcome, *files, baseline);
  if (report.rows.empty()) return core::fail(nothing_measured(report));
  rank(report.rows);
  report.tied_with = choose_winner(report.rows);
  mark_frontier(report.rows);
  if (predictions) calibrate(report, *predictions, hw, edition, sink);
  const MeasuredRow& best = report.rows.front();
  report.best = core::OptimizationResult{
      best.config, core::BenchmarkResult{best.summary.tokens_per_sec, best.summary.latency_ms, best.summary.peak_memory_mb}};
  write_chosen_file(report, &*files, target, model, edition, sink);
  report.elapsed_s = elapsed();

  if (request.use_cache && cache_entry) {
    if (auto stored = store_report(*cache_entry, report); !stored) {
      sink.line(fmt::format("{}Warning: could not write cache: {}", edition.log_prefix(), stored.error().message()));
    }
  }
  return report;
}

}  // namespace quenrith::optimizer
