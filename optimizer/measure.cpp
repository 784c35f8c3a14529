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
#include "optimizer/measurement/bench_measurement.hpp"
#include "optimizer/measurement/calibration.hpp"
#include "optimizer/measurement/candidate_list.hpp"
#include "optimizer/measurement/candidate_runner.hpp"
#include "optimizer/measurement/model_lock.hpp"
#include "optimizer/measurement/quality_gate.hpp"
#include "optimizer/measurement/run_files.hpp"
#include "optimizer/measurement/successive_halving.hpp"
#include "optimizer/model_request.hpp"
#include "optimizer/workload/run_command.hpp"
#include "optimizer/prediction/machine_record.hpp"
#include "optimizer/result_cache.hpp"
#include "platform/cpu_load.hpp"
#include "platform/path_lookup.hpp"
#include "platform/stop.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

// Runs of tools that work in a server of their own (Ollama's) spend their time outside this
// process's children, where it cannot be told from other work.
bool load_judged(core::RuntimeKind runtime) { return runtime != core::RuntimeKind::Ollama; }

// A timed run with other work beside it is run again, this many times at most, while the budget
// allows.
constexpr int kRerunsWhenDisturbed = 2;

// Half a second of processor counters before anything runs: other work makes figures unreliable.
void check_load(MeasureReport& report, const core::Edition& edition, core::LineSink& sink) {
  report.busy_cores = platform::busy_cores(kLoadWindow);
  if (report.busy_cores && *report.busy_cores > platform::kDisturbingBusyCores) {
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
                     QualityJudge& judge, double max_kld, const core::Edition& edition, core::LineSink& sink) {
  if (!baseline) return;
  const core::RuntimeConfig kept_always = grid[*baseline];
  report.quality = judge_copies(grid, files, model, kept_always.quantization, predictions, judge, max_kld, edition, sink);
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
                  const RunFiles& files, std::optional<std::size_t> baseline, const std::vector<bool>& disturbed) {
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
                          .on_frontier = false,
                          .disturbed = disturbed[i],
                          .knobs = std::nullopt,
                          .request = std::nullopt};
    if (baseline && i == *baseline) report.baseline = row;
    report.rows.push_back(row);
  }
}

// The command lines that run the answer.
void add_commands(MeasureReport& report) {
  if (const auto settings = winner_run_settings(report)) {
    report.commands = MeasureReport::Commands{.llama_server = shell_line(llama_run_args("llama-server", *settings)),
                                              .llama_cli = shell_line(llama_run_args("llama-cli", *settings)),
                                              .modelfile = modelfile_parameters(*settings)};
  }
}

// Ranks the rows and chooses the winner (measure_report.hpp). llama-bench times the kernels on
// tokens of its own, so a winner it timed also generates once through llama-completion, which
// loads and samples the way a user's run does. A copy that cannot is not chosen: its rows go,
// with the reason among the failures, and the choice is made again.
void choose_generating_winner(MeasureReport& report, const core::ModelInfo& model, const RunFiles& files,
                              const core::Edition& edition, core::LineSink& sink) {
  rank(report.rows);
  report.tied_with = choose_winner(report.rows);
  while (!report.rows.empty() && report.rows.front().request && !platform::stop_requested()) {
    const core::RuntimeConfig chosen = report.rows.front().config;
    const std::vector<core::RuntimeConfig> grid{chosen};
    CandidateRunner runner(grid, model, files, edition);
    const auto generated = runner.run(0);
    if (generated) {
      sink.line(fmt::format("[measure] {} generates through llama-completion: {} tok/s",
                            core::config_text(chosen, true), core::format_fixed(generated->tokens_per_sec, 1)));
      return;
    }
    report.failures.push_back(
        {chosen, "llama-bench timed it, but it did not generate through llama-completion: " +
                     generated.error().chain_text()});
    std::erase_if(report.rows, [&](const MeasuredRow& row) {
      return row.config.runtime == chosen.runtime && row.config.quantization == chosen.quantization;
    });
    rank(report.rows);
    report.tied_with = choose_winner(report.rows);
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
  if (auto problem = workload_problem(request.workload)) return core::fail(*problem);
  const auto read = read_model(request.model_path, *format, edition);
  if (!read) return core::fail(read.error());
  const core::ModelInfo& model = *read;
  const core::HardwareProfile hw = hardware::profile(edition);
  const fs::path target = derive_output_path(request.model_path, request.output_path);
  if (auto checked = check_output_path(target, model); !checked) return core::fail(checked.error());

  // One call at a time per model: a second waits here, then finds the first one's answer.
  platform::FileLock lock;
  if (const auto key = cache_key(hw, model.path)) {
    auto locked = lock_model(*key, edition, sink);
    if (!locked) return core::fail(locked.error());
    lock = std::move(*locked);
  }

  const std::optional<fs::path> cache_entry = report_file(hw, model.path);
  if (request.use_cache && cache_entry) {
    // A report chosen under another quality budget does not answer this one.
    if (auto hit = load_report(*cache_entry); hit && hit->max_kld == request.max_kld && hit->workload == request.workload) {
      sink.line(fmt::format("{}Cache hit \u2014 returning the stored measurement (use --no-cache to measure again)",
                            edition.log_prefix()));
      // The stored winner's file, its copy made again when the one in the cache is not to be trusted.
      std::vector<core::RuntimeConfig> winner{hit->best.config};
      auto kept = prepare_run_files(winner, model, hw, source_facts(model), true, edition, sink, hit->notes);
      if (!kept) return core::fail(kept.error());
      if (auto written = write_chosen_file(*hit, &*kept, target, model, edition); !written) {
        return core::fail(written.error());
      }
      add_commands(*hit);
      return *hit;
    }
  }

  MeasureReport report;
  report.budget_s = request.budget_s;
  report.repetitions = request.repetitions;
  report.max_kld = request.max_kld;
  report.workload = request.workload;
  check_load(report, edition, sink);

  const bool judge_quality = request.max_kld && model.format == core::ModelFormat::GGUF;
  std::vector<core::RuntimeConfig> grid = measured_grid(model, hw, judge_quality);
  keep_installed(grid, edition, sink, report.notes);
  if (grid.empty()) {
    return core::fail(fmt::format("no runtime for {} models is installed, so nothing can be measured",
                                  core::format_word(model.format)));
  }

  auto files = prepare_run_files(grid, model, hw, source_facts(model), request.use_cache, edition, sink, report.notes);
  if (!files) return core::fail(files.error());

  // The most promising first, so that a budget that runs out leaves the likely winners measured.
  const auto predictions = machine_prediction_inputs(model, hw, sink, edition);
  if (!predictions) {
    sink.line(fmt::format("{}Warning: {}; candidates are ordered by the model-blind estimate", edition.log_prefix(),
                          predictions.error().chain_text()));
  }
  order_by_prediction(grid, predictions ? &*predictions : nullptr, hw);
  std::optional<std::size_t> baseline = default_config(grid, hw, *files);
  // Quality runs may use the first part of the budget; the judge lives on for the cache's.
  std::optional<QualityJudge> judge;
  if (judge_quality) {
    judge.emplace(model, quality_threads(grid),
                  QualityGateSettings{.max_kld = *request.max_kld,
                                      .deadline_s = request.budget_s * kQualityShareOfBudget,
                                      .use_cache = request.use_cache},
                  elapsed, edition);
    gate_by_quality(report, grid, baseline, *files, model, predictions ? &*predictions : nullptr, *judge,
                    *request.max_kld, edition, sink);
    if (platform::stop_requested()) return platform::interrupted();
  } else if (!request.max_kld) {
    report.notes.push_back("the choice is by speed only: the copies' quality was not measured (max_kld none)");
  }

  // The default configuration first: a budget that runs out still leaves it measured.
  if (baseline && *baseline != 0) {
    std::rotate(grid.begin(), grid.begin() + static_cast<std::ptrdiff_t>(*baseline),
                grid.begin() + static_cast<std::ptrdiff_t>(*baseline) + 1);
    baseline = 0;
  }

  // llama.cpp's configurations go to llama-bench where it is installed, timed for the workload
  // with its knobs; the others run one by one through their adapters.
  const auto bench = platform::find_in_path("llama-bench");
  std::vector<core::RuntimeConfig> bench_grid;
  std::optional<std::size_t> bench_baseline;
  if (bench) {
    std::vector<core::RuntimeConfig> others;
    std::optional<std::size_t> other_baseline;
    for (std::size_t i = 0; i < grid.size(); ++i) {
      const bool is_default = baseline && i == *baseline;
      std::vector<core::RuntimeConfig>& into = grid[i].runtime == core::RuntimeKind::LlamaCpp ? bench_grid : others;
      if (is_default) (&into == &bench_grid ? bench_baseline : other_baseline) = into.size();
      into.push_back(grid[i]);
    }
    grid = std::move(others);
    baseline = other_baseline;
  }
  std::optional<BenchMeasured> bench_measured;
  // A Q8_0 cache changes what the model computes: within a quality budget it is judged first.
  // (llama.cpp runs GGUF models only, whose quality is judged whenever there is a budget.)
  std::function<CopyQuality(core::QuantizationStrategy, const fs::path&)> q8_cache_judge;
  if (judge) {
    q8_cache_judge = [&](core::QuantizationStrategy q, const fs::path& file) {
      return judge_q8_cache(*judge, q, file, *request.max_kld, edition, sink);
    };
  }
  if (!bench_grid.empty()) {
    bench_measured = measure_with_llama_bench(
        BenchMeasureInputs{.bench = *bench,
                           .configs = bench_grid,
                           .baseline = bench_baseline,
                           .files = *files,
                           .workload = request.workload,
                           .settings = HalvingSettings{.budget_s = request.budget_s, .repetitions = request.repetitions},
                           .usable_cpus = hw.cpu.core_count,
                           .predictions = predictions ? &*predictions : nullptr,
                           .now = elapsed,
                           .judge_q8_cache = q8_cache_judge},
        sink);
    if (platform::stop_requested()) return platform::interrupted();
  }

  CandidateRunner runner(grid, model, *files, edition);
  std::vector<std::uint32_t> timed_so_far(grid.size(), 0);
  std::vector<bool> disturbed(grid.size(), false);
  const RunCandidate run = [&](std::size_t i, RunKind kind) -> core::Result<core::BenchmarkResult> {
    for (int attempt = 0;; ++attempt) {
      if (platform::stop_requested()) return platform::interrupted();
      const auto before = platform::sample_load();
      const double started_at = elapsed();
      auto result = runner.run(i);
      const double took = elapsed() - started_at;
      std::optional<double> other;
      if (before && kind == RunKind::Timed && load_judged(grid[i].runtime)) {
        if (const auto after = platform::sample_load()) other = platform::other_busy_cores(*before, *after);
      }
      const bool beside_other_work = result && other && *other > platform::kDisturbingBusyCores;
      const bool again = beside_other_work && attempt < kRerunsWhenDisturbed && elapsed() + took <= request.budget_s;
      const std::string which = kind == RunKind::WarmUp ? std::string("warm-up")
                                                        : fmt::format("run {}", again ? timed_so_far[i] + 1
                                                                                      : ++timed_so_far[i]);
      std::string outcome =
          result ? fmt::format("{} tok/s, {} ms per token", core::format_fixed(result->tokens_per_sec, 1),
                               core::format_fixed(result->latency_ms, 2))
                 : "failed: " + result.error().chain_text();
      if (beside_other_work) {
        outcome += fmt::format(", beside other work keeping {} cores busy{}", core::format_fixed(*other, 1),
                               again ? "; measured again" : "; marked disturbed");
      }
      sink.line(fmt::format("[measure {}/{}] {} {}: {} ({} s of the budget left)", i + 1, grid.size(),
                            core::config_text(grid[i], true), which, outcome,
                            core::format_fixed(std::max(0.0, request.budget_s - elapsed()), 0)));
      if (again) continue;
      if (beside_other_work) disturbed[i] = true;
      return result;
    }
  };
  const HalvingSettings halving{.budget_s = request.budget_s, .repetitions = request.repetitions, .always_keep = baseline};
  const HalvingOutcome outcome = successive_halving(grid.size(), halving, run, elapsed);
  report.budget_exhausted = outcome.budget_exhausted;
  // Stopped by the caller: nothing is chosen, written or stored.
  if (platform::stop_requested()) return platform::interrupted();

  collect_rows(report, grid, outcome, *files, baseline, disturbed);
  if (bench_measured) {
    report.budget_exhausted = report.budget_exhausted || bench_measured->budget_exhausted;
    for (MeasuredRow& row : bench_measured->rows) {
      // A row with a Q8_0 cache carries its own quality.
      if (row.knobs && row.knobs->kv_cache != KvCacheType::F16) {
        report.rows.push_back(row);
        continue;
      }
      for (const CopyQuality& copy : report.quality) {
        if (copy.quantization == row.config.quantization) row.quality = copy.statistics;
      }
      report.rows.push_back(row);
    }
    report.failures.insert(report.failures.end(), bench_measured->failures.begin(), bench_measured->failures.end());
    report.notes.insert(report.notes.end(), bench_measured->notes.begin(), bench_measured->notes.end());
    if (bench_measured->baseline) {
      report.baseline = bench_measured->baseline;
      for (const CopyQuality& copy : report.quality) {
        if (copy.quantization == report.baseline->config.quantization) report.baseline->quality = copy.statistics;
      }
    }
  }
  if (report.rows.empty()) return core::fail(nothing_measured(report));
  if (std::any_of(report.rows.begin(), report.rows.end(), [](const MeasuredRow& row) { return row.disturbed; })) {
    report.busy_machine = true;
  }
  choose_generating_winner(report, model, *files, edition, sink);
  if (platform::stop_requested()) return platform::interrupted();
  if (report.rows.empty()) return core::fail(nothing_measured(report));
  mark_frontier(report.rows);
  if (predictions) calibrate(report, *predictions, hw, edition, sink);
  const MeasuredRow& best = report.rows.front();
  report.best = core::OptimizationResult{
      best.config, core::BenchmarkResult{best.summary.tokens_per_sec, best.summary.latency_ms, best.summary.peak_memory_mb}};
  report.elapsed_s = elapsed();

  // Figures measured beside other work are shown, never kept to be served as a clean answer.
  bool stored = false;
  if (report.busy_machine) {
    report.notes.push_back("not kept in the cache: measured beside other work");
  } else if (request.use_cache && cache_entry) {
    if (auto written = store_report(*cache_entry, report); !written) {
      sink.line(fmt::format("{}Warning: could not write cache: {}", edition.log_prefix(), written.error().message()));
    } else {
      stored = true;
    }
  }
  if (auto written = write_chosen_file(report, &*files, target, model, edition); !written) {
    if (stored) {
      sink.line(fmt::format("{}The measurement is kept in the cache: once the file can be written, the same call "
                            "writes it without measuring again",
                            edition.log_prefix()));
    }
    return core::fail(written.error());
  }
  add_commands(report);
  return report;
}

std::optional<RunSettings> winner_run_settings(const MeasureReport& report) {
  if (report.rows.empty() || !report.rows.front().knobs || !report.output_path) return std::nullopt;
  const MeasuredRow& winner = report.rows.front();
  const std::uint64_t needed = std::min<std::uint64_t>(report.workload.value_or(Workload{}).context_tokens(),
                                                       kMostWorkloadTokens);
  return RunSettings{.model = *report.output_path,
                     .threads = winner.config.threads,
                     .batch_threads = winner.config.threads,
                     .context = static_cast<std::uint32_t>(std::max<std::uint64_t>(needed, kDefaultPlanContext)),
                     .gpu_layers = winner.config.gpu_layers,
                     .knobs = *winner.knobs};
}

}  // namespace quenrith::optimizer
