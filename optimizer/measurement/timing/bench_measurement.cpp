/*
 * Times llama.cpp configurations by running llama-bench as a child process and turns the runs into
 * rows, failures and notes. The entry point picks the candidates and wraps process calls, cache
 * verdicts, earlier runs and placements in callbacks. It hands these to a two-stage halving:
 * configurations first, then the other knob settings of the leaders. Candidates, their
 * configuration indices and their runs stay in parallel lists that grow only at the end, so an
 * index from the first stage still holds when rows are built. The callbacks collect disturbed
 * calls and cache verdicts while the halving runs, so the rows must be built after it.
 */
#include "optimizer/measurement/timing/bench_measurement.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "core/failure_excerpt.hpp"
#include "core/text_format.hpp"
#include "core/utf8.hpp"
#include "optimizer/measurement/timing/bench_candidates.hpp"
#include "optimizer/measurement/timing/bench_halving.hpp"
#include "platform/cpu_load.hpp"
#include "platform/process.hpp"
#include "platform/stop.hpp"

namespace quenrith::optimizer {
namespace {

// A call times a few configurations a few times each; one still going after this is stuck.
constexpr std::chrono::minutes kCallLimit{30};

// Labels a failure with its knobs, since several candidates may share one configuration and differ
// only here. The placement part appears only where a placement is set.
std::string knobs_text(const LlamaKnobs& knobs) {
  return fmt::format("fa {}, ub {}, kv {}{}", flash_attention_flag(knobs.flash_attention), knobs.micro_batch,
                     to_text(knobs.kv_cache),
                     knobs.placement ? fmt::format(", -ngl {} -ts {}", knobs.placement->gpu_layers,
                                                   knobs.placement->tensor_split)
                                     : std::string());
}

// A process that could not run, one that ended badly and output that does not parse all come back
// as an error result, so the halving handles them alike.
core::Result<std::vector<runtime::LlamaBenchTest>> run_llama_bench(const std::filesystem::path& bench,
                                                                   const std::vector<std::string>& args) {
  platform::Command command;
  command.program = bench.string();
  command.args = args;
  command.time_limit = kCallLimit;
  auto run = platform::run_process(command);
  if (!run) return core::fail(run.error().context("llama-bench could not run"));
  if (!run->success()) {
    return core::fail(fmt::format("llama-bench failed ({}): {}",
                                  run->exit_code() ? fmt::format("exit status {}", *run->exit_code())
                                                   : std::string("killed or timed out"),
                                  core::failure_excerpt(run->stderr_bytes)));
  }
  return runtime::parse_llama_bench_json(core::lossy_utf8(run->stdout_bytes));
}

// Gives the value after the first occurrence of the flag: for "-m a.gguf -t 1,2" and "-t" it is
// "1,2". The bound i + 1 < size keeps a flag in last place, which has no value, from reading past
// the end, and also holds for an empty list.
std::string arg_after(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

// A call still beside other work after its second try: its file and the tests it timed.
struct DisturbedCall {
  // Spelled as it was passed after -m. It is compared as text with a candidate's path, so both
  // must be written the same way.
  std::string file;
  std::vector<runtime::LlamaBenchTest> tests;
};

// Whether a disturbed call timed `candidate`: other configurations of its file were not beside it.
bool disturbed(const BenchCandidate& candidate, const Workload& workload, const std::vector<DisturbedCall>& calls) {
  return std::any_of(calls.begin(), calls.end(), [&](const DisturbedCall& call) {
    return call.file == candidate.file.string() && figures_of(candidate.config, workload, call.tests).has_value();
  });
}

// Keeps what was timed clean for a call that goes on from here, and says what came from an
// earlier one.
void keep_timed(KeptTimings& kept, const KnobHalving& halving, const Workload& workload,
                const std::vector<DisturbedCall>& disturbed_calls, std::vector<std::string>& notes,
                core::LineSink& sink) {
  if (kept.reused() > 0) {
    const std::string note = fmt::format("{} timed run(s) reused from an earlier call that did not finish",
                                         kept.reused());
    sink.line("[measure] " + note);
    notes.push_back(note);
  }
  // One disturbed call leaves out the whole candidate, including runs that other calls timed for
  // it.
  for (std::size_t c = 0; c < halving.candidates.size(); ++c) {
    if (disturbed(halving.candidates[c], workload, disturbed_calls)) continue;
    kept.record(halving.candidates[c], halving.outcome.candidates[c]);
  }
  // Failing to write costs only a later call's reuse, so it is a warning and this measurement
  // keeps its results.
  if (auto written = kept.keep(); !written) {
    sink.line(fmt::format("[measure] Warning: the timed runs could not be kept for a later call: {}",
                          written.error().chain_text()));
  }
}

}  // namespace

KnobHalving halve_configurations_then_knobs(BenchCandidates first, const Workload& workload,
                                            const HalvingSettings& settings, const RunBenchCall& call,
                                            const std::function<double()>& now,
                                            const std::function<bool(const BenchCandidate&, std::size_t config)>& q8_cache,
                                            core::LineSink& sink, const EarlierRuns& earlier,
                                            const PlacementTrial& placement) {
  KnobHalving halving{.candidates = std::move(first.candidates), .config_of = std::move(first.config_of), .outcome = {}};
  HalvingSettings first_settings = settings;
  // Only the candidates and config_of were moved out of `first` above, so its protected index can
  // still be read here.
  first_settings.always_keep = first.protected_candidate;
  BenchHalvingOutcome first_start;
  // The halving expects one start entry per candidate in the same order, so a candidate without
  // earlier runs gets an empty one.
  for (const BenchCandidate& candidate : halving.candidates) {
    first_start.candidates.push_back(earlier ? earlier(candidate) : BenchRuns{});
  }
  halving.outcome = bench_halving(halving.candidates, workload, first_settings, call, now, std::move(first_start));
  // Ending here returns the first stage's results as they are, with no other knob setting tried.
  if (halving.outcome.budget_exhausted || platform::stop_requested()) return halving;

  // The leaders with every other knob setting, ranked with them. `index` maps this halving's
  // candidates to the whole list.
  std::vector<BenchCandidate> second;
  // With five candidates, leaders 3 and 1 and two trials each, `second` holds 3, two trials, 1,
  // two trials, and `index` is 3, 5, 6, 1, 7, 8.
  std::vector<std::size_t> index;
  BenchHalvingOutcome start;
  // The time spent so far goes along, so that the second stage can predict from its very first
  // call whether it fits the budget.
  start.call_seconds = halving.outcome.call_seconds;
  start.repetitions_timed = halving.outcome.repetitions_timed;
  const std::vector<std::size_t> leading = leaders(halving.outcome, kKnobLeaders);
  for (const std::size_t leader : leading) {
    second.push_back(halving.candidates[leader]);
    // A leader brings its full set of runs, so it is ranked against its trials without being timed
    // again.
    start.candidates.push_back(halving.outcome.candidates[leader]);
    index.push_back(leader);
    const bool with_q8_cache = q8_cache && q8_cache(halving.candidates[leader], halving.config_of[leader]);
    std::vector<BenchCandidate> trials = knob_trials(halving.candidates[leader], workload, with_q8_cache);
    // Adds at most one trial, which differs from the leader only in its placement. A leader that
    // already has this placement gets none, as it would be the same run twice.
    if (const auto placed = placement ? placement(halving.config_of[leader]) : std::nullopt;
        placed && halving.candidates[leader].config.knobs.placement != placed) {
      BenchCandidate trial = halving.candidates[leader];
      trial.config.knobs.placement = placed;
      trials.push_back(std::move(trial));
    }
    for (BenchCandidate& trial : trials) {
      // Copied here because the same trial is moved into the whole list below.
      second.push_back(trial);
      start.candidates.push_back(earlier ? earlier(trial) : BenchRuns{});
      // The size before the push is the position the trial is about to take, so this line must
      // come before the push_back. config_of then grows by one too, keeping both lists parallel.
      index.push_back(halving.candidates.size());
      halving.candidates.push_back(std::move(trial));
      halving.config_of.push_back(halving.config_of[leader]);
    }
  }
  // Without a single trial only the leaders are left, already timed in full. This also covers
  // having no leaders at all.
  if (second.size() == leading.size()) return halving;
  sink.line(fmt::format("[measure] the other knob settings on the {} fastest: {} more configuration(s)", leading.size(),
                        second.size() - leading.size()));
  HalvingSettings second_settings = settings;
  // A protected index counts in the first stage's list; in `second` it would point at some other
  // candidate.
  second_settings.always_keep = std::nullopt;
  BenchHalvingOutcome more = bench_halving(second, workload, second_settings, call, now, std::move(start));
  // Makes room for the trials, then puts each result back in its place: in the example above,
  // entry 4 of `second` goes to slot 7. Candidates that were not leaders keep their first-stage
  // runs.
  halving.outcome.candidates.resize(halving.candidates.size());
  for (std::size_t k = 0; k < index.size(); ++k) halving.outcome.candidates[index[k]] = std::move(more.candidates[k]);
  halving.outcome.budget_exhausted = more.budget_exhausted;
  return halving;
}

BenchMeasured measure_with_llama_bench(const BenchMeasureInputs& in, core::LineSink& sink) {
  BenchMeasured measured;
  std::vector<std::optional<double>> predicted;
  for (const core::RuntimeConfig& config : in.configs) {
    // One entry per configuration, in the order of in.configs, since the two lists are matched by
    // position. Without prediction inputs every entry is absent.
    predicted.push_back(in.predictions != nullptr ? predict_request_ms(*in.predictions, config, in.workload)
                                                  : std::nullopt);
  }
  BenchCandidates first = configuration_candidates(in.configs, in.baseline, in.files, in.usable_cpus, predicted);
  // Set before the halving, so that the lookup of earlier runs sees candidates exactly as they
  // will be timed.
  for (BenchCandidate& candidate : first.candidates) candidate.config.rpc = in.rpc;
  for (const std::string& note : first.not_timed) sink.line("[measure] " + note);
  measured.notes = first.not_timed;
  // Copied out because `first` is moved into the halving below. The index stays right afterwards,
  // as trials are only appended behind the first candidates.
  const std::optional<std::size_t> protected_candidate = first.protected_candidate;

  // A call still beside other work after its second try marks the configurations it timed.
  std::vector<DisturbedCall> disturbed_calls;
  // The halving sees one call even where two processes ran. Only a successful but disturbed first
  // try is repeated; a failure is returned at once.
  const RunBenchCall call = [&](const std::vector<std::string>& args) -> core::Result<std::vector<runtime::LlamaBenchTest>> {
    for (int attempt = 0;; ++attempt) {
      if (platform::stop_requested()) return platform::interrupted();
      const auto before = platform::sample_load();
      auto tests = run_llama_bench(in.bench, args);
      // llama.cpp aborts on a server that went away without naming it: ask them which.
      if (!tests && in.servers_gone) {
        // The server's error replaces llama-bench's, whose text is kept as context.
        if (auto gone = in.servers_gone()) tests = core::fail(gone->context(tests.error().chain_text()));
      }
      std::optional<double> other;
      // The samples enclose just the process. If either is missing, the load is unknown and the
      // call counts as undisturbed.
      if (const auto after = platform::sample_load(); before && after) other = platform::other_busy_cores(*before, *after);
      const bool beside_other_work = tests && other && *other > platform::kDisturbingBusyCores;
      // Logged for every try, failed ones included. The remaining budget is held at zero, since a
      // call can end later than predicted.
      sink.line(fmt::format("[measure] llama-bench {} on {} thread(s), {} repetition(s): {}{} ({} s of the budget left)",
                            core::display_path(std::filesystem::path(arg_after(args, "-m")).filename()),
                            arg_after(args, "-t"),
                            arg_after(args, "-r"), tests ? "done" : "failed: " + tests.error().chain_text(),
                            beside_other_work
                                ? fmt::format(", beside other work keeping {} cores busy{}", core::format_fixed(*other, 1),
                                              attempt == 0 ? "; measured again" : "; marked disturbed")
                                : std::string(),
                            core::format_fixed(std::max(0.0, in.settings.budget_s - in.now()), 0)));
      // Drops the first try's figures altogether, so they never mix with those of the second.
      if (beside_other_work && attempt == 0) continue;
      if (beside_other_work) disturbed_calls.push_back({arg_after(args, "-m"), *tests});
      return tests;
    }
  };
  // A leader tries a Q8_0 cache where it may matter and, within a quality budget, is good enough.
  // A file's cache is judged once: its rows with the cache carry the figure that let them be timed.
  std::map<std::filesystem::path, CopyQuality> q8_judged;
  // The prediction is asked first, so a file is judged only where the cache could matter. Without
  // prediction inputs the cache is not tried; without a judge the prediction alone decides.
  const std::function<bool(const BenchCandidate&, std::size_t)> q8_cache = [&](const BenchCandidate& leader,
                                                                                 std::size_t index) {
    const core::RuntimeConfig& config = in.configs[index];
    if (in.predictions == nullptr || !q8_cache_may_matter(*in.predictions, config, in.workload)) return false;
    if (!in.judge_q8_cache) return true;
    auto judged = q8_judged.find(leader.file);
    // Leaders that share a file, say on 2 and on 4 threads, share one verdict, and an unfavourable
    // one is remembered as well.
    if (judged == q8_judged.end()) {
      judged = q8_judged.emplace(leader.file, in.judge_q8_cache(config.quantization, leader.file)).first;
    }
    return judged->second.standing == QualityStanding::Within;
  };
  // Left empty when nothing is kept, which the halving takes as no earlier runs.
  EarlierRuns earlier;
  if (in.kept != nullptr) earlier = [&](const BenchCandidate& candidate) { return in.kept->earlier(candidate); };
  PlacementTrial placement;
  if (in.placement_for) {
    placement = [&](std::size_t config) { return in.placement_for(in.configs[config]); };
  }
  const KnobHalving halving = halve_configurations_then_knobs(std::move(first), in.workload, in.settings, call, in.now,
                                                              q8_cache, sink, earlier, placement);
  const std::vector<BenchCandidate>& candidates = halving.candidates;
  const BenchHalvingOutcome& outcome = halving.outcome;
  const std::vector<core::RuntimeConfig>& configs = in.configs;
  const std::vector<std::size_t>& config_of = halving.config_of;
  // Reached after an exhausted budget or a stop as well, which is when a later call has runs to
  // pick up.
  if (in.kept != nullptr) keep_timed(*in.kept, halving, in.workload, disturbed_calls, measured.notes, sink);

  measured.budget_exhausted = outcome.budget_exhausted;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const BenchRuns& runs = outcome.candidates[c];
    const core::RuntimeConfig& config = configs[config_of[c]];
    // An error takes precedence: the candidate is reported as a failure and gets no row, even if
    // it has timed runs.
    if (runs.error) {
      measured.failures.push_back({config, fmt::format("{}: {}", knobs_text(candidates[c].config.knobs),
                                                       runs.error->chain_text())});
      continue;
    }
    const auto median = median_request(runs.timed);
    // Neither failed nor timed, as when the budget ended before its first call: it leaves no row
    // and no failure.
    if (!median) continue;
    std::vector<core::BenchmarkResult> generation;
    for (const RequestTime& r : runs.timed) {
      // The second figure is milliseconds per token: 25 tokens/s gives 1000 / 25 = 40 ms.
      generation.push_back({r.gen_tokens_per_sec, 1000.0 / r.gen_tokens_per_sec, 0});
    }
    // Dereferenced unchecked because the range is absent only without runs, and the median above
    // has shown there is at least one.
    const TotalRange range = *total_range(runs.timed);
    MeasuredRow row;
    row.config = config;
    // Configurations that differ only in their batch ran as one, at llama-bench's batch: the row
    // names what ran.
    if (runs.batch) row.config.batch_size = *runs.batch;
    row.summary = *summarise(generation);
    row.runs = static_cast<std::uint32_t>(runs.timed.size());
    row.cut_early = runs.cut_early;
    row.source_file = in.files.from_source.contains(config.quantization);
    row.disturbed = disturbed(candidates[c], in.workload, disturbed_calls);
    row.knobs = candidates[c].config.knobs;
    // A tried placement decides the GPU layers, so the row shows what ran and not the
    // configuration's own value.
    if (row.knobs->placement) row.config.gpu_layers = row.knobs->placement->gpu_layers;
    // Only rows with a cache type other than F16 carry the verdict's figures. If no judge was
    // given, the file has no entry and the quality stays unset.
    if (row.knobs->kv_cache != KvCacheType::F16) {
      const auto judged = q8_judged.find(candidates[c].file);
      if (judged != q8_judged.end()) row.quality = judged->second.statistics;
    }
    row.request =
        RequestSummary{.median = *median, .fastest_total_ms = range.fastest_ms, .slowest_total_ms = range.slowest_ms};
    // The baseline is a copy of a row that is also listed. It stays unset if the protected
    // candidate failed or was never timed.
    if (protected_candidate && c == *protected_candidate) measured.baseline = row;
    measured.rows.push_back(row);
  }
  return measured;
}

}  // namespace quenrith::optimizer
