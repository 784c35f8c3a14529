#include "optimizer/measure.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text_format.hpp"
#include "hardware/profile.hpp"
#include "optimizer/measurement/calibration.hpp"
#include "optimizer/measurement/candidate_list.hpp"
#include "optimizer/measurement/candidate_runner.hpp"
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
    MeasuredRow row{grid[i], *summary, static_cast<std::uint32_t>(runs.timed.size()), runs.cut_early,
                    files.from_source.contains(grid[i].quantization)};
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
  const auto read = read_model(request.model_path, *format, edition);
  if (!read) return core::fail(read.error());
  const core::ModelInfo& model = *read;
  const core::HardwareProfile hw = hardware::profile(edition);
  const fs::path target = derive_output_path(request.model_path, request.output_path);

  const std::optional<fs::path> cache_entry = report_file(hw, model.path);
  if (request.use_cache && cache_entry) {
    if (auto hit = load_report(*cache_entry)) {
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
  check_load(report, edition, sink);

  std::vector<core::RuntimeConfig> grid = measured_grid(model, hw);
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
  const std::optional<std::size_t> baseline = default_config(grid, hw, *files);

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
