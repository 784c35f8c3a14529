#include "optimizer/measure.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/median.hpp"
#include "core/quantization_kinds.hpp"
#include "core/text_format.hpp"
#include "hardware/gpu/gpu_table.hpp"
#include "hardware/profile.hpp"
#include "optimizer/kernel_probe/kernel_probe.hpp"
#include "optimizer/measurement/timing/bench_measurement.hpp"
#include "optimizer/measurement/calibration.hpp"
#include "optimizer/measurement/forecast.hpp"
#include "optimizer/measurement/copies/copy_manifest.hpp"
#include "optimizer/measurement/copies/importance_matrix.hpp"
#include "optimizer/measurement/copies/quantized_copies.hpp"
#include "optimizer/measurement/quality/calibration_text.hpp"
#include "optimizer/measurement/quality/quality_scorer.hpp"
#include "optimizer/measurement/quality/text_slices.hpp"
#include "optimizer/measurement/timing/bench_candidates.hpp"
#include "optimizer/measurement/timing/candidate_list.hpp"
#include "optimizer/measurement/timing/candidate_runner.hpp"
#include "optimizer/measurement/timing/kept_timings.hpp"
#include "optimizer/measurement/copies/model_lock.hpp"
#include "optimizer/measurement/quality/quality_gate.hpp"
#include "optimizer/measurement/copies/run_files.hpp"
#include "optimizer/measurement/drafting/drafting_stage.hpp"
#include "optimizer/measurement/timing/successive_halving.hpp"
#include "optimizer/model_request.hpp"
#include "optimizer/workload/run_command.hpp"
#include "optimizer/prediction/machine_record.hpp"
#include "optimizer/result_cache.hpp"
#include "optimizer/splitting/split_plan.hpp"
#include "platform/cpu_load.hpp"
#include "platform/path_lookup.hpp"
#include "platform/sha256.hpp"
#include "platform/stop.hpp"
#include "runtime/llamacpp.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLoadWindow{500};
// Quality runs may use what the forecast leaves of the budget after timing, and never less than
// this share of it. Quality figures are kept for good, so a later call has more for timing.
constexpr double kLeastQualityShare = 0.5;
// `auto` never grants less than this: the default configuration alone takes a few runs.
constexpr double kLeastAutoBudgetS = 60.0;

std::optional<fs::path> report_file(const core::HardwareProfile& hw, const fs::path& model_path,
                                    const SplitRequest& split) {
  const auto key = cache_key(hw, model_path);
  if (!key) return std::nullopt;
  // A name of its own: optimize's entries are "{key}.json". A split across servers is another
  // answer than this machine's alone, and another for other servers or memory caps.
  if (split.servers.empty()) return cache_file("measure-" + *key);
  std::string servers = rpc_argument(split.servers);
  for (const double cap : split.server_memory_gib) servers += fmt::format(" {}", cap);
  if (split.local_memory_gib) servers += fmt::format(" local {}", *split.local_memory_gib);
  const auto digest = platform::sha256_hex(servers);
  if (!digest) return std::nullopt;
  return cache_file(fmt::format("measure-{}-rpc-{}", *key, digest->substr(0, 16)));
}

// Every llama.cpp configuration with all its layers on the servers (llama.cpp's default
// placement); the other runtimes cannot split a model across machines.
core::Result<void> place_on_servers(std::vector<core::RuntimeConfig>& grid, const core::ModelInfo& model,
                                    std::vector<std::string>& notes) {
  const auto blocks = core::block_count(model.ir);
  if (!blocks) return core::fail("the model's block count is unknown: its layers cannot be placed across machines");
  const std::size_t before = grid.size();
  std::erase_if(grid, [](const core::RuntimeConfig& c) { return c.runtime != core::RuntimeKind::LlamaCpp; });
  if (grid.size() != before) notes.push_back("split across machines: only llama.cpp's configurations are measured");
  for (core::RuntimeConfig& config : grid) config.gpu_layers = *blocks + 1;
  if (grid.empty()) return core::fail("split across machines, only llama.cpp runs a model: llama-bench is not installed");
  return {};
}

// Across servers the tools that read a whole model (scoring, the importance matrix) run there
// too, every layer placed as llama.cpp places them by default: it may fit no machine alone.
std::vector<std::string> servers_placement(const SplitMachines& across, const std::vector<core::RuntimeConfig>& grid) {
  const std::uint32_t layers = grid.empty() ? 0 : grid.front().gpu_layers;
  return {"--rpc", across_text(across), "-ngl", std::to_string(layers)};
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

// Finds the quality edge (quality_gate.hpp), making only the copies it scores, and keeps in
// `grid` only what may win, and the default configuration, which every measurement compares the
// winner with.
void find_edge(MeasureReport& report, std::vector<core::RuntimeConfig>& grid, std::optional<std::size_t>& baseline,
               RunFiles& files, const core::ModelInfo& model, const PredictionInputs* predictions, QualityJudge& judge,
               ScoringProgress& progress, const MeasureRequest& request, const core::Edition& edition,
               core::LineSink& sink) {
  if (!baseline) return;
  const core::RuntimeConfig kept_always = grid[*baseline];
  const CopyMaker make = [&](core::QuantizationStrategy q) {
    return make_copy(files, q, model, request.use_cache, edition, sink, report.notes);
  };
  report.quality = find_quality_edge(grid, files, make, model, kept_always.quantization, predictions, judge, progress,
                                     *request.max_kld, edition, sink);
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

// Makes the copies the grid times that no score made yet; a copy that cannot be made drops its
// configurations, with the reason among the failures.
void make_timed_copies(MeasureReport& report, std::vector<core::RuntimeConfig>& grid,
                       std::optional<std::size_t>& baseline, RunFiles& files, const core::ModelInfo& model,
                       bool reuse, const core::Edition& edition, core::LineSink& sink) {
  std::map<core::QuantizationStrategy, std::string> failed;
  for (const core::RuntimeConfig& config : grid) {
    const core::QuantizationStrategy q = config.quantization;
    if (files.files.contains(q) || failed.contains(q) || platform::stop_requested()) continue;
    if (auto made = make_copy(files, q, model, reuse, edition, sink, report.notes); !made) {
      failed.emplace(q, made.error().chain_text());
    }
  }
  const std::optional<std::size_t> default_index = baseline;
  std::vector<core::RuntimeConfig> kept;
  baseline.reset();
  for (std::size_t i = 0; i < grid.size(); ++i) {
    const core::RuntimeConfig& config = grid[i];
    if (!files.files.contains(config.quantization)) {
      const auto reason = failed.find(config.quantization);
      report.failures.push_back({config, reason != failed.end() ? reason->second : std::string("stopped")});
      continue;
    }
    if (default_index && i == *default_index) baseline = kept.size();
    kept.push_back(config);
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
// with the reason among the failures, and the choice is made again. Across servers llama-bench
// --rpc has loaded the copy where it runs; llama-completion here would load it on this machine
// alone, which it may not fit.
void choose_generating_winner(MeasureReport& report, const core::ModelInfo& model, const RunFiles& files,
                              bool across_servers, const core::Edition& edition, core::LineSink& sink) {
  rank(report.rows);
  report.tied_with = choose_winner(report.rows, report.quality);
  while (!across_servers && !report.rows.empty() && report.rows.front().request && !platform::stop_requested()) {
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
    report.tied_with = choose_winner(report.rows, report.quality);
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

// What the measurement works on once the model is read: the grid, the files each quantisation
// runs (copies pending), the predictions that order them, and the default configuration.
struct MeasurePlan {
  std::vector<core::RuntimeConfig> grid;
  RunFiles files;
  std::optional<PredictionInputs> predictions;
  std::optional<std::size_t> baseline;
  bool judge_quality = false;
  std::optional<QualityTexts> texts;  // when quality is judged: what calibrates and what is scored
  // Split across machines: the slowest server's throughput, which every run's weights go over.
  std::optional<double> servers_mb_per_s;

  const PredictionInputs* inputs() const { return predictions ? &*predictions : nullptr; }
};

// The figures that order the candidates and forecast the work: this machine's record, the GPU's
// bandwidth from the named-GPU table, the model's own context, and llama.cpp's kernels as the
// probe times them. A first measurement on a machine runs the probe (a few seconds, kept): the
// instruction-set table's prompt rates are a guess that can miss a forecast by half.
core::Result<PredictionInputs> prediction_inputs(const core::ModelInfo& model, const core::HardwareProfile& hw,
                                                 const std::vector<core::RuntimeConfig>& grid,
                                                 std::vector<std::string>& notes, const core::Edition& edition,
                                                 core::LineSink& sink) {
  auto outcome = report_machine_record(hw, false, edition, sink);
  if (!outcome) return core::fail(outcome.error());
  PredictionInputs inputs;
  inputs.model = model;
  inputs.hw = hw;
  take_machine_figures(inputs, outcome->record);
  inputs.gpu_gb_per_s = hw.gpu ? hardware::gpu_bandwidth_gb_s(hw.gpu->name) : std::nullopt;
  inputs.context_length = plan_context(model.ir, std::nullopt);
  const bool runs_llamacpp = std::ranges::any_of(
      grid, [](const core::RuntimeConfig& config) { return config.runtime == core::RuntimeKind::LlamaCpp; });
  if (runs_llamacpp) {
    KernelFiguresOutcome kernels = kernel_figures_for(hw, outcome->record, false, edition, sink);
    inputs.kernels = std::move(kernels.figures);
    notes.insert(notes.end(), kernels.notes.begin(), kernels.notes.end());
  }
  return inputs;
}

core::Result<MeasurePlan> plan_measurement(MeasureReport& report, const MeasureRequest& request,
                                           const core::ModelInfo& model, const core::HardwareProfile& hw,
                                           const std::optional<QualityTexts>& texts, const SplitMachines* across,
                                           const core::Edition& edition, core::LineSink& sink) {
  MeasurePlan plan;
  plan.judge_quality = request.max_kld && model.format == core::ModelFormat::GGUF;
  plan.grid = measured_grid(model, hw, plan.judge_quality);
  keep_installed(plan.grid, edition, sink, report.notes);
  if (across != nullptr) {
    if (auto placed = place_on_servers(plan.grid, model, report.notes); !placed) return core::fail(placed.error());
    for (const hardware::RpcMachine& server : across->servers) {
      const double rate = server.network.throughput_mb_per_s;
      plan.servers_mb_per_s = std::min(plan.servers_mb_per_s.value_or(rate), rate);
    }
  }
  if (plan.grid.empty()) {
    return core::fail(fmt::format("no runtime for {} models is installed, so nothing can be measured",
                                  core::format_word(model.format)));
  }
  auto files = plan_run_files(plan.grid, model, hw, source_facts(model), edition, sink, report.notes);
  if (!files) return core::fail(files.error());
  plan.files = std::move(*files);
  if (!texts) {
    std::erase_if(plan.grid, [](const core::RuntimeConfig& c) { return core::needs_importance_matrix(c.quantization); });
    std::erase_if(plan.files.pending, [](const auto& entry) { return core::needs_importance_matrix(entry.first); });
  } else if (plan.judge_quality) {
    plan.texts = texts;
    report.texts = texts_description(*texts);
    report.notes.push_back(report.texts);
    plan_importance_matrix(plan.grid, plan.files, model, *plan.texts, std::max<std::uint32_t>(hw.cpu.core_count, 1),
                           edition, sink, report.notes);
    if (across != nullptr && plan.files.matrix_recipe) {
      plan.files.matrix_recipe->placement_args = servers_placement(*across, plan.grid);
    }
  }
  // The most promising first, so that a budget that runs out leaves the likely winners measured.
  auto predictions = prediction_inputs(model, hw, plan.grid, report.notes, edition, sink);
  if (predictions) {
    plan.predictions = std::move(*predictions);
  } else {
    sink.line(fmt::format("{}Warning: {}; candidates are ordered by the model-blind estimate", edition.log_prefix(),
                          predictions.error().chain_text()));
  }
  order_by_prediction(plan.grid, plan.inputs(), hw);
  plan.baseline = default_config(plan.grid, hw, plan.files,
                                 across != nullptr && !plan.grid.empty() ? plan.grid.front().gpu_layers : 0);
  return plan;
}

// Rough figures where nothing predicts them: a prompt rate and a request's time on few cores.
constexpr double kUnpredictedPromptTps = 50.0;
constexpr double kUnpredictedRequestS = 2.0;
constexpr double kProcessStartS = 0.2;
// Bytes of prose a token stands for, for the calibration text's tokens: between a byte (a
// vocabulary that falls back on bytes) and the six the slices allow.
constexpr double kBytesPerTokenEstimate = 4.0;

// What the plan will do and how long that should take (forecast.hpp).
Forecast forecast_plan(const MeasurePlan& plan, const MeasureRequest& request, const core::ModelInfo& model,
                       std::uint32_t scoring_threads, std::uint32_t scoring_cpus) {
  ForecastInputs in;
  in.source_gb = static_cast<double>(plan.files.source_bytes) / 1e9;
  in.seconds_per_gb = kept_copy_seconds_per_gb();
  const std::uint32_t context = quality_context(model, std::nullopt);
  // A scoring run processes its chunks a whole context at a time.
  std::optional<PredictionInputs> scoring_inputs = plan.predictions;
  if (scoring_inputs) scoring_inputs->prompt_tokens = context;
  const auto prompt_tps = [&](core::QuantizationStrategy q) {
    if (!scoring_inputs) return kUnpredictedPromptTps;
    const auto predicted =
        predict_prompt_with(*scoring_inputs, core::RuntimeKind::LlamaCpp, q, 0, scoring_threads).tokens_per_sec;
    return predicted.value_or(kUnpredictedPromptTps);
  };
  const double bandwidth = plan.predictions ? plan.predictions->cpu_gb_per_s.value_or(5.0) : 5.0;
  // Every tool process also starts, maps the model and reads it once.
  in.load_s = kProcessStartS + in.source_gb / bandwidth;
  if (plan.servers_mb_per_s && *plan.servers_mb_per_s > 0.0) {
    in.servers_load_s = in.source_gb * 1e3 / *plan.servers_mb_per_s;
  }
  std::set<core::QuantizationStrategy> kinds;
  for (const core::RuntimeConfig& config : plan.grid) kinds.insert(config.quantization);
  const core::QuantizationStrategy own =
      plan.baseline ? plan.grid[*plan.baseline].quantization : core::QuantizationStrategy::F16;
  std::size_t cached = 0;
  for (const auto& [q, bytes] : plan.files.pending) {
    if (plan.files.copy_directory && request.use_cache &&
        trusted_copy_in(*plan.files.copy_directory, q, plan.files.matrix_key())) {
      ++cached;
    }
    if (plan.judge_quality && ladder_rank(q) && q != own) ++in.ladder_copies;
  }
  if (plan.judge_quality) {
    in.other_scores = plan.files.pending.contains(own) ? 1 : 0;
    if (plan.texts) {
      in.slices = slice_count(plan.texts->evaluation_bytes, context);
      in.slice_tokens = static_cast<double>(kChunksPerSlice) * context;
    }
    in.source_prompt_tps = prompt_tps(plan.files.from_source.empty() ? own : *plan.files.from_source.begin());
    // A matrix not kept is computed once, before the first copy made with it.
    const bool matrix_kept =
        plan.files.copy_directory && plan.files.matrix_recipe && request.use_cache &&
        check_copy(matrix_file(*plan.files.copy_directory, *plan.files.matrix_recipe)).state == CopyState::Trusted;
    if (plan.texts && plan.files.needs_matrix() && !matrix_kept) {
      in.matrix_tokens = static_cast<double>(plan.texts->calibration_bytes) / kBytesPerTokenEstimate;
    }
    in.copy_prompt_tps = prompt_tps(core::QuantizationStrategy::Q4_K_M);
  }
  // Copies made: those scored and those timed, within the budget about half the ladder.
  const std::size_t timed_kinds =
      plan.judge_quality ? 1 + (in.ladder_copies + 1) / 2 : kinds.size();
  // Besides the copies scored, about two within the budget by order are timed.
  const std::size_t wanted = plan.judge_quality ? expected_scores(in.ladder_copies) + in.other_scores + 2
                                                : plan.files.pending.size();
  in.copies_to_make = std::min(plan.files.pending.size() - cached, wanted);
  in.copy_start_s = kProcessStartS;
  // llama-bench leaves out thread counts beyond the CPUs this process may use.
  const std::size_t runnable = static_cast<std::size_t>(std::count_if(
      plan.grid.begin(), plan.grid.end(), [&](const core::RuntimeConfig& c) { return c.threads <= scoring_cpus; }));
  const std::size_t per_kind = (runnable + kinds.size() - 1) / std::max<std::size_t>(kinds.size(), 1);
  in.timed_configurations = per_kind * std::min(timed_kinds, kinds.size());
  in.repetitions = request.repetitions;
  // A typical request: the median prediction over the configurations that may run and are not
  // left out as hopeless (bench_candidates.hpp).
  // Each warms up, as llama-bench does, with the prompt and one generated token.
  const Workload warm_up{request.workload.prompt_tokens, 1, request.workload.depth};
  std::vector<std::pair<double, double>> predicted;  // (request, warm-up) seconds
  if (plan.predictions) {
    for (const core::RuntimeConfig& config : plan.grid) {
      if (config.threads > scoring_cpus) continue;
      const auto ms = predict_request_ms(*plan.predictions, config, request.workload);
      const auto warm_ms = predict_request_ms(*plan.predictions, config, warm_up);
      if (ms && warm_ms) predicted.emplace_back(*ms / 1e3, *warm_ms / 1e3);
    }
  }
  std::vector<double> request_s, warm_up_s;
  if (!predicted.empty()) {
    const double fastest = std::min_element(predicted.begin(), predicted.end())->first;
    for (const auto& [full, warm] : predicted) {
      if (full > kHopelessPrediction * fastest) continue;
      request_s.push_back(full);
      warm_up_s.push_back(warm);
    }
  }
  in.request_s = request_s.empty() ? kUnpredictedRequestS : core::median(request_s);
  in.warm_up_s = warm_up_s.empty() ? kUnpredictedRequestS : core::median(warm_up_s);
  in.knob_trials = kKnobLeaders * 2;
  // Halving calls the timing tool again each round: about one process per configuration timed.
  in.timing_processes = in.timed_configurations + in.knob_trials;
  return forecast_measurement(in);
}

// Says the plan, and sets the budget: the caller's, else the forecast's. A budget shorter than the
// forecast says up front what will stay undecided and which budget would decide it.
// The budget covers the whole call; `planned_at` seconds of it are spent when the plan is made.
double say_plan(MeasureReport& report, const Forecast& forecast, const MeasureRequest& request, double planned_at,
                const core::Edition& edition, core::LineSink& sink) {
  report.forecast = forecast;
  report.auto_budget = !request.budget_s;
  const double budget = request.budget_s.value_or(planned_at + auto_budget_s(forecast, kLeastAutoBudgetS));
  report.budget_s = budget;
  for (const std::string& line : forecast_lines(forecast, budget, report.auto_budget)) {
    sink.line(edition.log_prefix() + line);
  }
  const double decided = planned_at + forecast.total_s();
  if (budget < decided) {
    const std::string undecided =
        budget < forecast.copies_s + forecast.scoring_s
            ? "the quality edge may stay unfound, and the copies whose quality is unknown are not timed"
            : "the leaders may get fewer timed runs than asked";
    const std::string note =
        fmt::format("a budget of {} s is shorter than the forecast of a decided answer ({} s): {}; --budget {} "
                    "would decide it",
                    core::format_fixed(budget, 0), core::format_fixed(decided, 0), undecided,
                    core::format_fixed(std::ceil(decided * (1.0 + kAutoBudgetMargin)), 0));
    sink.line(fmt::format("{}Warning: {}", edition.log_prefix(), note));
    report.notes.push_back(note);
  }
  return budget;
}

// Times the grid: llama.cpp's configurations with llama-bench where it is installed, for the
// workload with its knobs; the others one by one through their adapters, with successive halving.
struct Timed {
  KeptTimings kept;  // llama-bench's runs, kept for a call that goes on from this one
  HalvingOutcome outcome;
  std::vector<bool> disturbed;
  std::vector<core::RuntimeConfig> grid;  // the configurations the adapters ran
  std::optional<std::size_t> baseline;
  std::optional<BenchMeasured> bench;
};

// Split across servers: every call runs across them, the leaders also at the placement predicted
// fastest; a failed call asks them which one went away. This machine's predictions do not time a
// split, so none leaves a configuration out.
void across_servers(BenchMeasureInputs& inputs, const SplitMachines& across, const PredictionInputs* predictions) {
  inputs.rpc = across_text(across);
  inputs.predictions = nullptr;
  inputs.servers_gone = [&across] { return server_gone(across); };
  if (predictions == nullptr) return;
  inputs.placement_for = [predictions, &across](const core::RuntimeConfig& config) -> std::optional<LayerPlacement> {
    const auto best = best_split_for(*predictions, across.machines, config.quantization);
    // Every layer on this machine (no shares) is no placement across servers.
    if (!best || !best->fits || best->tensor_split_text().empty()) return std::nullopt;
    return LayerPlacement{.gpu_layers = best->gpu_layers, .tensor_split = best->tensor_split_text()};
  };
}

Timed time_configurations(std::vector<core::RuntimeConfig> grid, std::optional<std::size_t> baseline,
                          const RunFiles& files, const core::ModelInfo& model, const core::HardwareProfile& hw,
                          const PredictionInputs* predictions, QualityJudge* judge, const MeasureRequest& request,
                          const std::optional<std::string>& measurement_key, double budget_s,
                          const std::function<double()>& elapsed, const SplitMachines* across,
                          const core::Edition& edition, core::LineSink& sink) {
  Timed timed;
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
  // A Q8_0 cache changes what the model computes: within a quality budget it is judged first.
  // (llama.cpp runs GGUF models only, whose quality is judged whenever there is a budget.)
  std::function<CopyQuality(core::QuantizationStrategy, const fs::path&)> q8_cache_judge;
  if (judge) {
    q8_cache_judge = [&](core::QuantizationStrategy q, const fs::path& file) {
      return judge_q8_cache(*judge, q, file, *request.max_kld, edition, sink);
    };
  }
  if (!bench_grid.empty()) {
    if (measurement_key) {
      // Runs of another llama.cpp build time other kernels: the build is part of their key.
      const std::string version = runtime::capture_version(*bench).value_or("");
      timed.kept = KeptTimings(*measurement_key, version.substr(0, version.find('\n')), request.workload,
                               request.use_cache);
    }
    BenchMeasureInputs inputs{.bench = *bench,
                              .configs = bench_grid,
                              .baseline = bench_baseline,
                              .files = files,
                              .workload = request.workload,
                              .settings = HalvingSettings{.budget_s = budget_s, .repetitions = request.repetitions},
                              .usable_cpus = hw.cpu.core_count,
                              .predictions = predictions,
                              .now = elapsed,
                              .judge_q8_cache = q8_cache_judge,
                              .kept = &timed.kept};
    if (across != nullptr) across_servers(inputs, *across, predictions);
    timed.bench = measure_with_llama_bench(inputs, sink);
    if (platform::stop_requested()) return timed;
  }

  CandidateRunner runner(grid, model, files, edition);
  std::vector<std::uint32_t> timed_so_far(grid.size(), 0);
  timed.disturbed.assign(grid.size(), false);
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
      const bool again = beside_other_work && attempt < kRerunsWhenDisturbed && elapsed() + took <= budget_s;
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
                            core::format_fixed(std::max(0.0, budget_s - elapsed()), 0)));
      if (again) continue;
      if (beside_other_work) timed.disturbed[i] = true;
      return result;
    }
  };
  const HalvingSettings halving{.budget_s = budget_s, .repetitions = request.repetitions, .always_keep = baseline};
  timed.outcome = successive_halving(grid.size(), halving, run, elapsed);
  timed.grid = grid;  // a copy: the runner holds on to `grid` until it goes
  timed.baseline = baseline;
  return timed;
}

// Every timed row carries the quality its copy was judged by (a row with a Q8_0 cache its own).
void collect_timed(MeasureReport& report, Timed& timed, const RunFiles& files) {
  report.budget_exhausted = timed.outcome.budget_exhausted;
  collect_rows(report, timed.grid, timed.outcome, files, timed.baseline, timed.disturbed);
  if (!timed.bench) return;
  BenchMeasured& bench = *timed.bench;
  const auto quality_of = [&](core::QuantizationStrategy q) -> std::optional<KldStatistics> {
    for (const CopyQuality& copy : report.quality) {
      if (copy.quantization == q) return copy.statistics;
    }
    return std::nullopt;
  };
  report.budget_exhausted = report.budget_exhausted || bench.budget_exhausted;
  for (MeasuredRow& row : bench.rows) {
    if (!row.knobs || row.knobs->kv_cache == KvCacheType::F16) row.quality = quality_of(row.config.quantization);
    report.rows.push_back(row);
  }
  report.failures.insert(report.failures.end(), bench.failures.begin(), bench.failures.end());
  report.notes.insert(report.notes.end(), bench.notes.begin(), bench.notes.end());
  if (bench.baseline) {
    report.baseline = bench.baseline;
    report.baseline->quality = quality_of(report.baseline->config.quantization);
  }
}

// What scoring a row's copy before it is chosen found.
enum class CopyCheck { AlreadyScored, WithinNow, Dropped };

// A copy placed within the budget by order is scored before a row of it is chosen: where its own
// figure is over the budget, its rows go, with the reason among the failures.
CopyCheck score_before_choosing(MeasureReport& report, const core::RuntimeConfig& chosen, const RunFiles& files,
                                QualityJudge& judge, ScoringProgress& progress, double max_kld,
                                const core::Edition& edition, core::LineSink& sink) {
  const auto entry = std::find_if(report.quality.begin(), report.quality.end(), [&](const CopyQuality& c) {
    return c.quantization == chosen.quantization;
  });
  if (entry == report.quality.end() || entry->standing != QualityStanding::WithinByOrder) return CopyCheck::AlreadyScored;
  const bool within = confirm_within(*entry, files.files.at(chosen.quantization), judge, progress, max_kld, edition,
                                     sink);
  for (MeasuredRow& row : report.rows) {
    if (row.config.quantization == chosen.quantization && (!row.knobs || row.knobs->kv_cache == KvCacheType::F16)) {
      row.quality = entry->statistics;
    }
  }
  if (within) return CopyCheck::WithinNow;
  report.failures.push_back({chosen, "timed as within the quality budget by order, but its own figure is not: " +
                                         (entry->statistics ? fmt::format("mean KLD {}", core::format_fixed(
                                                                                entry->statistics->mean_kld.value, 4))
                                                            : entry->reason)});
  std::erase_if(report.rows, [&](const MeasuredRow& row) { return row.config.quantization == chosen.quantization; });
  return CopyCheck::Dropped;
}

// A winner placed within the budget by order is scored before it is chosen: where its own figure
// is over the budget, its rows go and the choice is made again.
void confirm_winner_quality(MeasureReport& report, const RunFiles& files, QualityJudge* judge,
                            ScoringProgress& progress, double max_kld, const core::Edition& edition,
                            core::LineSink& sink) {
  if (judge == nullptr) return;
  rank(report.rows);
  report.tied_with = choose_winner(report.rows, report.quality);
  while (!report.rows.empty() && !platform::stop_requested()) {
    const core::RuntimeConfig chosen = report.rows.front().config;
    const CopyCheck check = score_before_choosing(report, chosen, files, *judge, progress, max_kld, edition, sink);
    if (check == CopyCheck::AlreadyScored) return;
    // Its own figure may settle a tie otherwise than its place on the ladder did.
    if (check == CopyCheck::Dropped) rank(report.rows);
    report.tied_with = choose_winner(report.rows, report.quality);
  }
}

// The leaders drafting is timed for: the winner, then the fastest row of another copy, scored
// first where its copy was placed within the budget by order (its drafting may take the
// winner's place).
std::vector<DraftingLeader> drafting_leaders(MeasureReport& report, const RunFiles& files, QualityJudge* judge,
                                             ScoringProgress& progress, double max_kld, const core::Edition& edition,
                                             core::LineSink& sink) {
  std::vector<DraftingLeader> leaders;
  const auto copy_of = [&](const MeasuredRow& row) -> std::optional<fs::path> {
    const auto found = files.files.find(row.config.quantization);
    if (found == files.files.end()) return std::nullopt;
    return found->second;
  };
  if (report.rows.empty()) return leaders;
  const auto winner_copy = copy_of(report.rows.front());
  if (!winner_copy) return leaders;
  leaders.push_back({report.rows.front(), *winner_copy});
  while (!platform::stop_requested()) {
    const auto runner_up = std::find_if(report.rows.begin() + 1, report.rows.end(), [&](const MeasuredRow& row) {
      return row.config.quantization != leaders.front().row.config.quantization && row.knobs &&
             row.config.runtime == core::RuntimeKind::LlamaCpp && copy_of(row);
    });
    if (runner_up == report.rows.end()) break;
    const MeasuredRow candidate = *runner_up;
    if (judge != nullptr && score_before_choosing(report, candidate.config, files, *judge, progress, max_kld, edition,
                                                  sink) == CopyCheck::Dropped) {
      if (report.tied_with && report.tied_with->quantization == candidate.config.quantization) report.tied_with.reset();
      continue;
    }
    leaders.push_back({candidate, *copy_of(candidate)});
    break;
  }
  return leaders;
}

// Where the runner-up's drafting took the winner's place, its row goes to the front.
void follow_drafting_choice(MeasureReport& report, std::span<const DraftingLeader> leaders) {
  if (!report.drafting || report.drafting->chosen_leader == 0 || report.drafting->chosen_leader >= leaders.size()) {
    return;
  }
  const MeasuredRow& chosen = leaders[report.drafting->chosen_leader].row;
  const auto row = std::find_if(report.rows.begin(), report.rows.end(), [&](const MeasuredRow& r) {
    return r.config.runtime == chosen.config.runtime && r.config.quantization == chosen.config.quantization &&
           r.config.threads == chosen.config.threads && r.config.batch_size == chosen.config.batch_size &&
           r.config.gpu_layers == chosen.config.gpu_layers && r.knobs == chosen.knobs;
  });
  if (row == report.rows.end()) return;
  std::rotate(report.rows.begin(), row, row + 1);
  report.tied_with.reset();
}

// Figures measured beside other work are shown, never kept to be served as a clean answer; the
// chosen file is written once the report is kept, and the timed runs kept for going on are
// forgotten.
core::Result<void> keep_and_write(MeasureReport& report, const RunFiles& files, const std::optional<fs::path>& entry,
                                  const KeptTimings& kept, const MeasureRequest& request, const fs::path& target,
                                  const core::ModelInfo& model, const core::Edition& edition, core::LineSink& sink) {
  bool stored = false;
  const bool undecided = std::any_of(report.quality.begin(), report.quality.end(), [](const CopyQuality& copy) {
    return copy.standing == QualityStanding::Unknown && copy.reason == kQualityOutOfTime;
  });
  if (report.busy_machine) {
    report.notes.push_back("not kept in the cache: measured beside other work");
  } else if (undecided) {
    // The next call with the same request finishes the work: the figures measured are kept apart.
    report.notes.push_back("not kept in the cache as an answer: the time budget ran out before the quality edge "
                           "was found; the next call goes on from what was measured");
  } else if (request.use_cache && entry) {
    if (auto written = store_report(*entry, report); !written) {
      sink.line(fmt::format("{}Warning: could not write cache: {}", edition.log_prefix(), written.error().message()));
    } else {
      stored = true;
      // The answer is kept: the runs kept for going on have served.
      kept.forget();
    }
  }
  if (auto written = write_chosen_file(report, &files, target, model, edition); !written) {
    if (stored) {
      sink.line(fmt::format("{}The measurement is kept in the cache: once the file can be written, the same call "
                            "writes it without measuring again",
                            edition.log_prefix()));
    }
    return core::fail(written.error());
  }
  add_commands(report);
  return {};
}

// A stored report for the same quality budget and request answers the call; its winner's file is
// written again (made again when the copy in the cache is not to be trusted).
std::optional<core::Result<MeasureReport>> answer_from_cache(const fs::path& entry, const MeasureRequest& request,
                                                             const core::ModelInfo& model,
                                                             const core::HardwareProfile& hw, const fs::path& target,
                                                             const std::optional<QualityTexts>& texts,
                                                             const core::Edition& edition, core::LineSink& sink) {
  auto hit = load_report(entry);
  if (!hit || hit->max_kld != request.max_kld || hit->workload != request.workload ||
      hit->rpc != rpc_argument(request.split.servers) ||
      !same_drafting_request(hit->drafting, request.draft_model, request.text)) {
    return std::nullopt;
  }
  if (hit->texts != (texts ? texts_description(*texts) : std::string())) return std::nullopt;
  sink.line(fmt::format("{}Cache hit \u2014 returning the stored measurement (use --no-cache to measure again)",
                        edition.log_prefix()));
  std::vector<core::RuntimeConfig> winner{hit->best.config};
  // The winner's copy goes out as the answer: checked whole, and made again if it changed.
  auto kept = prepare_run_files(winner, model, hw, source_facts(model), true, edition, sink, hit->notes,
                                CopyCheckDepth::Whole, texts ? &*texts : nullptr);
  if (!kept) return core::Result<MeasureReport>(core::fail(kept.error()));
  if (auto written = write_chosen_file(*hit, &*kept, target, model, edition); !written) {
    return core::Result<MeasureReport>(core::fail(written.error()));
  }
  add_commands(*hit);
  return core::Result<MeasureReport>(std::move(*hit));
}

}  // namespace

core::Result<MeasureReport> measure(const MeasureRequest& request, const core::Edition& edition, core::LineSink& sink) {
  const auto started = Clock::now();
  const std::function<double()> elapsed = [started] {
    return std::chrono::duration<double>(Clock::now() - started).count();
  };
  const auto format = model_format_of(request.model_path, request.format);
  if (!format) return core::fail(format.error());
  if (request.max_kld) {
    if (auto problem = max_kld_problem(*request.max_kld)) return core::fail(*problem);
  }
  if (auto problem = workload_problem(request.workload)) return core::fail(*problem);
  const auto read = read_model(request.model_path, *format, edition);
  if (!read) return core::fail(read.error());
  const core::ModelInfo& model = *read;
  if (request.draft_model) {
    if (auto drafts = check_draft_model(request.model_path, *request.draft_model); !drafts) return core::fail(drafts.error());
  }
  const core::HardwareProfile hw = hardware::profile(edition);
  // The servers answer, and in the protocol, before anything runs.
  std::optional<SplitMachines> across;
  if (!request.split.servers.empty()) {
    if (model.format != core::ModelFormat::GGUF) {
      return core::fail("a model is split across machines by llama.cpp's RPC backend: a GGUF model only");
    }
    auto machines = split_machines(request.split, hw);
    if (!machines) return core::fail(machines.error());
    say_servers(*machines, edition, sink);
    across = std::move(*machines);
  }
  const fs::path target = derive_output_path(request.model_path, request.output_path);
  if (auto checked = check_output_path(target, model); !checked) return core::fail(checked.error());

  // One call at a time per model: a second waits here, then finds the first one's answer.
  platform::FileLock lock;
  const std::optional<std::string> measurement_key = cache_key(hw, model.path);
  if (measurement_key) {
    auto locked = lock_model(*measurement_key, edition, sink);
    if (!locked) return core::fail(locked.error());
    lock = std::move(*locked);
  }
  // Quality is scored on one part of the text, and the importance matrices computed on another.
  std::optional<QualityTexts> texts;
  if (request.max_kld && model.format == core::ModelFormat::GGUF) {
    auto shared_out = quality_texts(std::nullopt, request.calibration_path, edition);
    if (shared_out) {
      texts = std::move(*shared_out);
    } else if (request.calibration_path) {
      return core::fail(shared_out.error());
    } else {
      // The copies are still scored, on the whole text; none is made with a matrix.
      sink.line(fmt::format("{}Warning: {}", edition.log_prefix(), shared_out.error().chain_text()));
    }
  }
  const std::optional<fs::path> cache_entry = report_file(hw, model.path, request.split);
  if (request.use_cache && cache_entry) {
    if (auto answered = answer_from_cache(*cache_entry, request, model, hw, target, texts, edition, sink)) {
      return *answered;
    }
  }

  MeasureReport report;
  report.repetitions = request.repetitions;
  report.max_kld = request.max_kld;
  report.workload = request.workload;
  check_load(report, edition, sink);
  report.rpc = across ? across_text(*across) : std::string();
  auto planned = plan_measurement(report, request, model, hw, texts, across ? &*across : nullptr, edition, sink);
  if (!planned) return core::fail(planned.error());
  MeasurePlan& plan = *planned;
  if (!plan.judge_quality && !request.max_kld) {
    report.notes.push_back("the choice is by speed only: the copies' quality was not measured (max_kld none)");
  }
  // Scoring runs one process at a time: more threads than the CPUs this process may use only slow it.
  const std::uint32_t scoring_threads =
      std::max<std::uint32_t>(1, std::min(quality_threads(plan.grid), std::max<std::uint32_t>(hw.cpu.core_count, 1)));
  const Forecast forecast = forecast_plan(plan, request, model, scoring_threads, hw.cpu.core_count);
  const double planned_at = elapsed();
  const double budget_s = say_plan(report, forecast, request, planned_at, edition, sink);
  ScoringProgress progress{.seconds_left =
                               [&] { return std::max(0.0, std::min(budget_s, planned_at + forecast.total_s()) - elapsed()); },
                           .planned = forecast.scores,
                           .done = 0};

  // Quality first, within the budget the timing leaves it; the judge lives on for the Q8_0
  // cache's and the winner's scores.
  std::optional<QualityJudge> judge;
  if (plan.judge_quality) {
    const double deadline = std::max(budget_s * kLeastQualityShare, budget_s - forecast.timing_s);
    judge.emplace(model, scoring_threads,
                  QualityGateSettings{.max_kld = *request.max_kld,
                                      .deadline_s = deadline,
                                      .use_cache = request.use_cache,
                                      .text = plan.texts ? std::optional(plan.texts->evaluation) : std::nullopt,
                                      .placement_args = across ? servers_placement(*across, plan.grid)
                                                               : std::vector<std::string>{}},
                  elapsed, edition);
    find_edge(report, plan.grid, plan.baseline, plan.files, model, plan.inputs(), *judge, progress, request, edition,
              sink);
    if (platform::stop_requested()) return platform::interrupted();
    // The scores the timing and the choice still need (a Q8_0 cache, a winner placed by order)
    // may use what is left of the whole budget.
    judge->extend_deadline(budget_s);
  }
  make_timed_copies(report, plan.grid, plan.baseline, plan.files, model, request.use_cache, edition, sink);
  if (platform::stop_requested()) return platform::interrupted();
  const double timing_from = elapsed();

  // The default configuration first: a budget that runs out still leaves it measured.
  if (plan.baseline && *plan.baseline != 0) {
    std::rotate(plan.grid.begin(), plan.grid.begin() + static_cast<std::ptrdiff_t>(*plan.baseline),
                plan.grid.begin() + static_cast<std::ptrdiff_t>(*plan.baseline) + 1);
    plan.baseline = 0;
  }
  Timed timed = time_configurations(plan.grid, plan.baseline, plan.files, model, hw, plan.inputs(),
                                    judge ? &*judge : nullptr, request, measurement_key, budget_s, elapsed,
                                    across ? &*across : nullptr, edition, sink);
  // Stopped by the caller: nothing is chosen, written or stored.
  if (platform::stop_requested()) return platform::interrupted();
  collect_timed(report, timed, plan.files);
  // What each stage really took, beside what the forecast said.
  // The importance matrix is made with the copies, as the forecast counts it.
  const double copies_s = plan.files.copy_seconds + plan.files.matrix_seconds;
  report.spent = Forecast{.copies = 0,
                          .copies_s = copies_s,
                          .copy_time_measured = true,
                          .matrix = plan.files.matrix_seconds > 0.0,
                          .scores = progress.done,
                          .slice_runs = 0,
                          .scoring_s = std::max(0.0, timing_from - planned_at - copies_s),
                          .timed = 0,
                          .timing_s = elapsed() - timing_from};
  if (report.rows.empty()) return core::fail(nothing_measured(report));
  if (std::any_of(report.rows.begin(), report.rows.end(), [](const MeasuredRow& row) { return row.disturbed; })) {
    report.busy_machine = true;
  }

  confirm_winner_quality(report, plan.files, judge ? &*judge : nullptr, progress, request.max_kld.value_or(0.0),
                         edition, sink);
  choose_generating_winner(report, model, plan.files, across.has_value(), edition, sink);
  if (platform::stop_requested()) return platform::interrupted();
  if (report.rows.empty()) return core::fail(nothing_measured(report));
  {
    if (across && request.workload.gen_tokens >= kLeastDraftingGenTokens) {
      report.notes.push_back("drafting not timed: the model runs across servers");
    }
    const std::vector<DraftingLeader> leaders =
        !across && drafting_applies(request.workload, report.rows.front())
            ? drafting_leaders(report, plan.files, judge ? &*judge : nullptr, progress,
                               request.max_kld.value_or(0.0), edition, sink)
            : std::vector<DraftingLeader>{};
    if (platform::stop_requested()) return platform::interrupted();
    report.drafting = measure_drafting(leaders,
                                       DraftingRequest{request.workload, request.repetitions, request.draft_model,
                                                       request.text},
                                       report.notes, edition, sink);
    if (platform::stop_requested()) return platform::interrupted();
    if (report.drafting && report.drafting->disturbed_by) report.busy_machine = true;
    follow_drafting_choice(report, leaders);
  }
  mark_frontier(report.rows);
  // Speeds across servers are theirs as much as this machine's: they teach its record nothing.
  if (plan.predictions && !across) calibrate(report, *plan.predictions, hw, edition, sink);
  const MeasuredRow& best = report.rows.front();
  report.best = core::OptimizationResult{
      best.config, core::BenchmarkResult{best.summary.tokens_per_sec, best.summary.latency_ms, best.summary.peak_memory_mb}};
  report.elapsed_s = elapsed();
  sink.line(fmt::format("{}Done in {} s: {} s since the plan, whose forecast was {} s (copies {} s against {}, "
                        "scoring {} s against {}, timing {} s against {})",
                        edition.log_prefix(), core::format_fixed(report.elapsed_s, 0),
                        core::format_fixed(report.elapsed_s - planned_at, 0), core::format_fixed(forecast.total_s(), 0),
                        core::format_fixed(report.spent->copies_s, 0), core::format_fixed(forecast.copies_s, 0),
                        core::format_fixed(report.spent->scoring_s, 0), core::format_fixed(forecast.scoring_s, 0),
                        core::format_fixed(report.spent->timing_s, 0), core::format_fixed(forecast.timing_s, 0)));
  if (auto kept = keep_and_write(report, plan.files, cache_entry, timed.kept, request, target, model, edition, sink); !kept) {
    return core::fail(kept.error());
  }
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
                     .knobs = *winner.knobs,
                     .drafting = report.drafting ? report.drafting->chosen : runtime::Drafting{},
                     .rpc = report.rpc};
}

}  // namespace quenrith::optimizer
