#include "optimizer/measure.hpp"

#include "optimizer/ollama_registration.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/record_json.hpp"
#include "core/runtime_error.hpp"
#include "core/text_format.hpp"
#include "core/weights.hpp"
#include "export/requantize.hpp"
#include "hardware/profile.hpp"
#include "model-ir/model_ir.hpp"
#include "optimizer/benchmark.hpp"
#include "optimizer/cache.hpp"
#include "optimizer/estimate.hpp"
#include "optimizer/machine_bandwidth.hpp"
#include "optimizer/optimize.hpp"
#include "optimizer/plan.hpp"
#include "optimizer/quantized_copies.hpp"
#include "optimizer/search.hpp"
#include "platform/cpu_load.hpp"
#include "platform/file_read.hpp"
#include "platform/file_write.hpp"
#include "platform/path_lookup.hpp"
#include "platform/stop.hpp"
#include "runtime/registry.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::QuantizationStrategy;
using core::RuntimeKind;

// Other work above this many cores makes the figures unreliable.
constexpr double kBusyCores = 0.5;
constexpr std::chrono::milliseconds kLoadWindow{500};
constexpr std::uint64_t kMaxReportBytes = 4 << 20;

std::string config_text(const core::RuntimeConfig& c) {
  return fmt::format("{}/{}/{} threads/{} gpu_layers/batch {}", core::to_text(c.runtime), core::to_text(c.quantization),
                     c.threads, c.gpu_layers, c.batch_size);
}

// The staged pipeline's grid, on the runtimes Stage 3 keeps.
std::vector<core::RuntimeConfig> candidate_grid(const core::ModelInfo& model, const core::HardwareProfile& hw) {
  const HardwareSummary summary = hardware_summary(hw);
  NullLineSink quiet;
  const std::vector<RuntimeKind> kept = preselect_runtimes(summary, workload_profile(model, summary), model.format, quiet);
  std::vector<core::RuntimeConfig> grid = generate_candidates(hw, model);
  std::erase_if(grid, [&](const core::RuntimeConfig& c) {
    return std::find(kept.begin(), kept.end(), c.runtime) == kept.end();
  });
  return grid;
}

// Drops the configurations of runtimes whose programs are missing, naming each program once.
void keep_installed(std::vector<core::RuntimeConfig>& grid, const core::Edition& edition, LineSink& sink,
                    std::vector<std::string>& notes) {
  std::set<RuntimeKind> missing;
  std::set<RuntimeKind> checked;
  for (const core::RuntimeConfig& config : grid) {
    if (!checked.insert(config.runtime).second) continue;
    runtime::AdapterRegistry registry(edition);
    core::RuntimeAdapter* adapter = registry.find(config.runtime);
    if (adapter == nullptr) {
      missing.insert(config.runtime);
      continue;
    }
    auto ready = adapter->initialize(config);
    if (ready) continue;
    if (const auto* absent = core::find_in_chain<core::NotInstalled>(ready.error())) {
      const std::string note =
          fmt::format("{} not found \u2014 {}; its {} configurations are not measured", absent->binary,
                      absent->install_hint, core::to_text(config.runtime));
      sink.line(edition.log_prefix() + note);
      notes.push_back(note);
      missing.insert(config.runtime);
    }
  }
  std::erase_if(grid, [&](const core::RuntimeConfig& c) { return missing.contains(c.runtime); });
}

struct SourceFacts {
  std::uint64_t bytes = 0;
  std::optional<double> bits_per_weight;
};

// What runs for each quantisation of a GGUF source: the source itself, or a copy to be made.
struct QuantPlan {
  std::map<QuantizationStrategy, fs::path> files;  // ready to run
  std::set<QuantizationStrategy> from_source;      // ran the source file as it is
};

core::Result<QuantPlan> prepare_quantisations(std::vector<core::RuntimeConfig>& grid, const core::ModelInfo& model,
                                              const core::HardwareProfile& hw, const SourceFacts& source,
                                              const core::Edition& edition, LineSink& sink,
                                              std::vector<std::string>& notes) {
  QuantPlan plan;
  if (model.format != core::ModelFormat::GGUF) {
    // An ONNX model runs as it is stored; its adapters take no quantisation of their own.
    std::erase_if(grid, [](const core::RuntimeConfig& c) { return c.quantization != QuantizationStrategy::F16; });
    for (const core::RuntimeConfig& c : grid) plan.files[c.quantization] = model.path;
    plan.from_source.insert(QuantizationStrategy::F16);
    return plan;
  }
  std::set<QuantizationStrategy> wanted;
  for (const core::RuntimeConfig& c : grid) wanted.insert(c.quantization);
  const auto finer = [&](QuantizationStrategy q) {
    return source.bits_per_weight && finer_than_source(q, *source.bits_per_weight);
  };
  for (QuantizationStrategy q : wanted) {
    if (finer(q)) {
      const std::string note = fmt::format("{} skipped: more precise than the source ({} bits per weight)",
                                           core::to_text(q), core::format_fixed(*source.bits_per_weight, 1));
      sink.line(edition.log_prefix() + note);
      notes.push_back(note);
    } else if (source.bits_per_weight && stored_as(q, *source.bits_per_weight)) {
      plan.files[q] = model.path;
      plan.from_source.insert(q);
    }
  }
  const bool need_copies = std::any_of(wanted.begin(), wanted.end(),
                                       [&](QuantizationStrategy q) { return !plan.files.contains(q) && !finer(q); });
  if (need_copies) {
    const auto key = cache_key(hw, model.path);
    const auto directory = key ? quantized_copy_directory(*key) : std::nullopt;
    if (!directory) return core::fail("could not resolve the cache directory for quantised copies");
    for (QuantizationStrategy q : wanted) {
      if (plan.files.contains(q) || finer(q)) continue;
      const auto started = Clock::now();
      // Expected size: the weights at this quantisation; the margin covers the rest.
      const std::uint64_t expected = core::saturating_u64(
          static_cast<double>(model.ir.param_count.value_or(source.bytes / 2)) * bits_per_weight(q) / 8.0);
      auto copy = quantized_copy(model.path, q, *directory, expected, edition);
      if (!copy) {
        if (!platform::find_in_path("llama-quantize")) {
          const std::string note = fmt::format(
              "llama-quantize not found \u2014 install llama.cpp to measure quantisations; {} not measured",
              core::to_text(q));
          sink.line(edition.log_prefix() + note);
          notes.push_back(note);
          continue;
        }
        return core::fail(copy.error().context(fmt::format("could not make the {} copy", core::to_text(q))));
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      sink.line(fmt::format("{}{} copy {} ({} s)", edition.log_prefix(), core::to_text(q),
                            copy->reused ? "reused from the cache" : "made with llama-quantize",
                            core::format_fixed(seconds, 1)));
      plan.files[q] = copy->path;
    }
  }
  std::erase_if(grid, [&](const core::RuntimeConfig& c) { return !plan.files.contains(c.quantization); });
  const bool all_finer = std::all_of(wanted.begin(), wanted.end(), finer);
  if (grid.empty() && all_finer) {
    return core::fail(fmt::format(
        "every quantisation the runtimes offer is more precise than the source ({} bits per weight), so none is "
        "measured",
        core::format_fixed(*source.bits_per_weight, 2)));
  }
  if (grid.empty()) {
    return core::fail(
        "no quantisation of this model can be measured: llama-quantize is needed to make the copies "
        "(install llama.cpp)");
  }
  return plan;
}

// llama.cpp as it runs untuned: every core, nothing offloaded, the source's own quantisation
// (the most precise one measured when the source's kind is not among them).
std::optional<std::size_t> default_config(std::vector<core::RuntimeConfig>& grid, const core::HardwareProfile& hw,
                                          const QuantPlan& plan) {
  const auto llama = std::find_if(grid.begin(), grid.end(),
                                  [](const core::RuntimeConfig& c) { return c.runtime == RuntimeKind::LlamaCpp; });
  if (llama == grid.end()) return std::nullopt;
  QuantizationStrategy own = llama->quantization;
  double finest = 0.0;
  for (const core::RuntimeConfig& c : grid) {
    if (c.runtime != RuntimeKind::LlamaCpp) continue;
    if (plan.from_source.contains(c.quantization)) {
      own = c.quantization;
      break;
    }
    if (bits_per_weight(c.quantization) > finest) {
      finest = bits_per_weight(c.quantization);
      own = c.quantization;
    }
  }
  const core::RuntimeConfig wanted{RuntimeKind::LlamaCpp, own, std::max<std::uint32_t>(hw.cpu.core_count, 1),
                                   llama->batch_size, 0};
  for (std::size_t i = 0; i < grid.size(); ++i) {
    const core::RuntimeConfig& c = grid[i];
    if (c.runtime == wanted.runtime && c.quantization == wanted.quantization && c.threads == wanted.threads &&
        c.gpu_layers == 0 && c.batch_size == wanted.batch_size) {
      return i;
    }
  }
  grid.push_back(wanted);
  return grid.size() - 1;
}

// Ollama runs a file under a tag made from its name; the copies are named by their type alone
// ("q4_0.gguf"), which would give every model the same tag. So Ollama runs a link named after
// the model: "{stem}-{type}.gguf" beside the copy.
core::Result<fs::path> ollama_file(const fs::path& file, const core::ModelInfo& model, QuantizationStrategy q) {
  if (platform::same_file(file, model.path)) return file;
  const fs::path link = file.parent_path() / fmt::format("{}-{}.gguf", model.path.stem().string(),
                                                         exporter::quant_to_llama_quantize_type(q));
  std::error_code failure;
  if (!fs::exists(fs::symlink_status(link, failure))) fs::create_symlink(file.filename(), link, failure);
  if (failure) return core::fail(core::Error(failure.message()).context(fmt::format("link '{}'", core::display_path(link))));
  return link;
}

// One adapter per candidate, initialised and loaded on its first run and kept for the later ones.
class CandidateRunner {
 public:
  CandidateRunner(const std::vector<core::RuntimeConfig>& grid, const core::ModelInfo& model, const QuantPlan& plan,
                  const core::Edition& edition)
      : grid_(grid), model_(model), plan_(plan), edition_(edition), adapters_(grid.size()) {}

  ~CandidateRunner() {
    for (auto& registry : adapters_) {
      if (!registry) continue;
      if (core::RuntimeAdapter* adapter = registry->find(grid_[&registry - adapters_.data()].runtime)) {
        (void)adapter->teardown();
      }
    }
  }
  CandidateRunner(const CandidateRunner&) = delete;
  CandidateRunner& operator=(const CandidateRunner&) = delete;

  core::Result<core::BenchmarkResult> run(std::size_t i) {
    const core::RuntimeConfig& config = grid_[i];
    if (!adapters_[i]) {
      auto registry = std::make_unique<runtime::AdapterRegistry>(edition_);
      core::RuntimeAdapter* adapter = registry->find(config.runtime);
      if (adapter == nullptr) return core::fail(fmt::format("no adapter registered for {}", core::to_text(config.runtime)));
      core::ModelInfo copy = model_;
      copy.path = plan_.files.at(config.quantization);
      if (config.runtime == RuntimeKind::Ollama) {
        auto named = ollama_file(copy.path, model_, config.quantization);
        if (!named) return std::unexpected(named.error());
        if (auto registered = ollama_.ensure(*named); !registered) return std::unexpected(registered.error());
        copy.path = *named;
      }
      if (auto ready = adapter->initialize(config); !ready) return std::unexpected(ready.error());
      if (auto loaded = adapter->load_model(copy); !loaded) return std::unexpected(loaded.error());
      adapters_[i] = std::move(registry);
    }
    return adapters_[i]->find(config.runtime)->run_inference(kBenchmarkPrompt);
  }

 private:
  const std::vector<core::RuntimeConfig>& grid_;
  const core::ModelInfo& model_;
  const QuantPlan& plan_;
  const core::Edition& edition_;
  std::vector<std::unique_ptr<runtime::AdapterRegistry>> adapters_;
  OllamaRegistration ollama_;  // removes the tags it created, after the destructor tore the adapters down
};

// Best first: the rows measured in full (every requested repetition) by median rate, then the
// rows cut early by theirs. Rounds survived would rank the default configuration, which is kept
// in every round whatever its rate, above faster rows.
void rank(std::vector<MeasuredRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const MeasuredRow& a, const MeasuredRow& b) {
    if (a.cut_early != b.cut_early) return !a.cut_early;
    return a.summary.tokens_per_sec > b.summary.tokens_per_sec;
  });
}

std::optional<fs::path> report_file(const core::HardwareProfile& hw, const fs::path& model_path) {
  const auto key = cache_key(hw, model_path);
  if (!key) return std::nullopt;
  // A name of its own: optimize's entries are "{key}.json".
  return cache_file("measure-" + *key);
}

std::optional<MeasureReport> cached_report(const std::optional<fs::path>& file) {
  if (!file) return std::nullopt;
  auto text = platform::read_whole_file(*file, kMaxReportBytes);
  if (!text) return std::nullopt;
  auto json = core::parse_json(*text);
  if (!json) return std::nullopt;
  auto report = measure_report_from_json(*json);
  if (!report) return std::nullopt;
  return *report;
}

// The files a stored report's rows ran, where they are still there: the source itself, or the
// copies in the cache.
QuantPlan copies_in_cache(const MeasureReport& report, const core::ModelInfo& model, const core::HardwareProfile& hw) {
  QuantPlan plan;
  const auto key = cache_key(hw, model.path);
  const auto directory = key ? quantized_copy_directory(*key) : std::nullopt;
  for (const MeasuredRow& row : report.rows) {
    const QuantizationStrategy q = row.config.quantization;
    if (row.source_file) {
      plan.files[q] = model.path;
      plan.from_source.insert(q);
      continue;
    }
    if (!directory) continue;
    const fs::path copy = *directory / fmt::format("{}.gguf", exporter::quant_to_llama_quantize_type(q));
    std::error_code failure;
    if (fs::is_regular_file(copy, failure)) plan.files[q] = copy;
  }
  return plan;
}

// Writes the chosen file to the output path; a failure is a note, as for optimize.
void write_output(MeasureReport& report, const QuantPlan* plan, const MeasureRequest& request,
                  const core::ModelInfo& model, const core::Edition& edition, LineSink& sink) {
  report.output_path.reset();
  if (model.format != core::ModelFormat::GGUF) return;
  const fs::path target = derive_output_path(request.model_path, request.output_path);
  const QuantizationStrategy q = report.best.config.quantization;
  core::Result<void> written = core::fail("no copy");
  if (platform::same_file(target, model.path) && !(plan != nullptr && plan->from_source.contains(q))) {
    // Writing the copy there would replace the model itself.
    written = core::fail(fmt::format("output path '{}' is the input model itself", core::display_path(target)));
  } else if (plan != nullptr && plan->files.contains(q)) {
    written = platform::copy_replacing(plan->files.at(q), target);
  } else {
    written = exporter::quantize_gguf(model.path, target, q, edition, platform::Output::Capture);
  }
  if (!written) {
    sink.line(fmt::format("{}Warning: could not write {}: {}", edition.log_prefix(), core::display_path(target),
                          written.error().chain_text()));
    return;
  }
  report.output_path = target;
}

// Predicted decoding speed first, fastest first; configurations without a prediction after
// them, in the order of the model-blind estimate.
void order_by_prediction(std::vector<core::RuntimeConfig>& grid, const PlanInputs* inputs,
                         const core::HardwareProfile& hw) {
  std::vector<std::pair<std::optional<double>, double>> keys;
  for (const core::RuntimeConfig& c : grid) {
    keys.emplace_back(inputs != nullptr ? predict_config(*inputs, c).tokens_per_sec : std::nullopt,
                      estimate_tokens_per_sec(c, hw));
  }
  std::vector<std::size_t> order(grid.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& [pa, ea] = keys[a];
    const auto& [pb, eb] = keys[b];
    if (pa.has_value() != pb.has_value()) return pa.has_value();
    if (pa && *pa != *pb) return *pa > *pb;
    return ea > eb;
  });
  std::vector<core::RuntimeConfig> sorted;
  for (std::size_t i : order) sorted.push_back(grid[i]);
  grid = std::move(sorted);
}

// Below this many bytes read per token, a model says little about decoding speed: the caches
// hold much of it, and each token's fixed costs (graph, sampling, thread start) are a large
// share of its time.
constexpr double kMinCalibrationBytes = 64.0 * 1024 * 1024;

// The row a runtime is calibrated from: among its processor-only rows with a thread on every
// core (what plans predict; the processor's efficiency is what a calibration replaces) of a
// model large enough, the one whose ratio of measured to predicted speed is the median (the
// lower of two middle ones). Other work on the machine slows single runs, and the kernel figures
// fit some quantisations better than others; the median moves least with either.
const MeasuredRow* calibration_row(const MeasureReport& report, core::RuntimeKind runtime,
                                   const core::HardwareProfile& hw, const PlanInputs& inputs) {
  std::vector<std::pair<double, const MeasuredRow*>> ratios;
  for (const MeasuredRow& row : report.rows) {
    if (row.config.runtime != runtime || row.config.gpu_layers != 0 || row.config.threads != hw.cpu.core_count) continue;
    const DecodePrediction predicted = predict_config(inputs, row.config);
    if (!predicted.tokens_per_sec || predicted.cpu_bytes < kMinCalibrationBytes ||
        !(row.summary.tokens_per_sec > 0.0)) {
      continue;
    }
    ratios.emplace_back(row.summary.tokens_per_sec / *predicted.tokens_per_sec, &row);
  }
  if (ratios.empty()) return nullptr;
  const auto middle = ratios.begin() + static_cast<std::ptrdiff_t>((ratios.size() - 1) / 2);
  std::nth_element(ratios.begin(), middle, ratios.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return middle->second;
}

// Keeps, per measured runtime, the ratio of measured to predicted speed, so that later
// predictions on this machine start from what it really did.
void calibrate(const MeasureReport& report, const PlanInputs& inputs, const core::HardwareProfile& hw,
               const core::Edition& edition, LineSink& sink) {
  std::set<core::RuntimeKind> runtimes;
  for (const MeasuredRow& row : report.rows) runtimes.insert(row.config.runtime);
  for (core::RuntimeKind runtime : runtimes) {
    const MeasuredRow* row = calibration_row(report, runtime, hw, inputs);
    if (row == nullptr) continue;
    const DecodePrediction predicted = predict_config(inputs, row->config);
    const double measured = row->summary.tokens_per_sec;
    const double ratio = measured / *predicted.tokens_per_sec;
    const Calibration calibration{runtime,
                                  cpu_efficiency_for(inputs, runtime) * ratio,
                                  ratio,
                                  row->config.quantization,
                                  measured,
                                  *predicted.tokens_per_sec,
                                  utc_now_text()};
    if (auto stored = record_calibration(hw, calibration); !stored) {
      sink.line(fmt::format("{}Warning: could not keep the calibration: {}", edition.log_prefix(),
                            stored.error().chain_text()));
      continue;
    }
    sink.line(fmt::format("{}Calibrated {} on this machine: {} {} tokens/s measured, {} predicted; efficiency {} "
                          "from now on",
                          edition.log_prefix(), core::to_text(runtime), core::to_text(row->config.quantization),
                          core::format_fixed(measured, 1), core::format_fixed(*predicted.tokens_per_sec, 1),
                          core::format_fixed(calibration.efficiency, 2)));
  }
}

}  // namespace

std::optional<double> MeasureReport::speedup() const {
  if (!baseline || !(baseline->summary.tokens_per_sec > 0.0)) return std::nullopt;
  return best.metrics.tokens_per_sec / baseline->summary.tokens_per_sec;
}

core::Result<MeasureReport> measure(const MeasureRequest& request, const core::Edition& edition, LineSink& sink) {
  const auto started = Clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  const auto format = model_format_of(request.model_path, request.format);
  if (!format) return std::unexpected(format.error());
  const auto read = read_model(request.model_path, *format, edition);
  if (!read) return std::unexpected(read.error());
  const core::ModelInfo& model = *read;
  const core::HardwareProfile hw = hardware::profile(edition);

  const std::optional<fs::path> cache_entry = report_file(hw, model.path);
  if (request.use_cache) {
    if (auto hit = cached_report(cache_entry)) {
      sink.line(fmt::format("{}Cache hit \u2014 returning the stored measurement (use --no-cache to measure again)",
                            edition.log_prefix()));
      const QuantPlan kept = copies_in_cache(*hit, model, hw);
      write_output(*hit, &kept, request, model, edition, sink);
      return *hit;
    }
  }

  MeasureReport report;
  report.budget_s = request.budget_s;
  report.repetitions = request.repetitions;
  report.busy_cores = platform::busy_cores(kLoadWindow);
  if (report.busy_cores && *report.busy_cores > kBusyCores) {
    report.busy_machine = true;
    sink.line(fmt::format("{}Warning: other processes keep {} cores busy; figures measured beside other work are "
                          "unreliable",
                          edition.log_prefix(), core::format_fixed(*report.busy_cores, 1)));
  }

  std::vector<core::RuntimeConfig> grid = candidate_grid(model, hw);
  keep_installed(grid, edition, sink, report.notes);
  if (grid.empty()) {
    return core::fail(fmt::format("no runtime for {} models is installed, so nothing can be measured",
                                  core::format_word(model.format)));
  }

  SourceFacts source;
  if (auto file = platform::open_for_reading(model.path)) source.bytes = file->size;
  source.bits_per_weight = source_bits_per_weight(source.bytes, model.ir.param_count);
  auto plan = prepare_quantisations(grid, model, hw, source, edition, sink, report.notes);
  if (!plan) return std::unexpected(plan.error());

  // The most promising first, so that a budget that runs out leaves the likely winners measured.
  const auto predictions = machine_plan_inputs(model, hw, sink, edition);
  if (!predictions) {
    sink.line(fmt::format("{}Warning: {}; candidates are ordered by the model-blind estimate", edition.log_prefix(),
                          predictions.error().chain_text()));
  }
  order_by_prediction(grid, predictions ? &*predictions : nullptr, hw);
  const std::optional<std::size_t> baseline = default_config(grid, hw, *plan);

  CandidateRunner runner(grid, model, *plan, edition);
  std::vector<std::uint32_t> timed_so_far(grid.size(), 0);
  const RunCandidate run = [&](std::size_t i, RunKind kind) -> core::Result<core::BenchmarkResult> {
    if (platform::stop_requested()) return core::fail(std::string(platform::kInterruptedMessage));
    auto result = runner.run(i);
    const std::string which = kind == RunKind::WarmUp ? std::string("warm-up")
                                                      : fmt::format("run {}", ++timed_so_far[i]);
    const std::string outcome =
        result ? fmt::format("{} tok/s, {} ms per token", core::format_fixed(result->tokens_per_sec, 1),
                             core::format_fixed(result->latency_ms, 2))
               : "failed: " + result.error().chain_text();
    sink.line(fmt::format("[measure {}/{}] {} {}: {} ({} s of the budget left)", i + 1, grid.size(),
                          config_text(grid[i]), which, outcome,
                          core::format_fixed(std::max(0.0, request.budget_s - elapsed()), 0)));
    return result;
  };
  const HalvingPlan halving{.budget_s = request.budget_s, .repetitions = request.repetitions, .always_keep = baseline};
  const HalvingOutcome outcome = successive_halving(grid.size(), halving, run, elapsed);
  report.budget_exhausted = outcome.budget_exhausted;
  // Stopped by the caller: nothing is chosen, written or stored.
  if (platform::stop_requested()) return core::fail(std::string(platform::kInterruptedMessage));

  for (std::size_t i = 0; i < grid.size(); ++i) {
    const CandidateRuns& runs = outcome.candidates[i];
    if (runs.error) {
      report.failures.push_back({grid[i], runs.error->chain_text()});
      continue;
    }
    const auto summary = summarise(runs.timed);
    if (!summary) continue;
    MeasuredRow row{grid[i], *summary, static_cast<std::uint32_t>(runs.timed.size()), runs.cut_early,
                    plan->from_source.contains(grid[i].quantization)};
    if (baseline && i == *baseline) report.baseline = row;
    report.rows.push_back(row);
  }
  if (report.rows.empty()) {
    std::vector<std::string> reasons;
    for (const FailedConfig& failed : report.failures) {
      reasons.push_back(fmt::format("{}: {}", config_text(failed.config), failed.reason));
    }
    if (reasons.empty()) return core::fail("the time budget ran out before any configuration was measured");
    return core::fail(fmt::format("every configuration failed to run: {}", fmt::join(reasons, "; ")));
  }
  rank(report.rows);
  if (predictions) calibrate(report, *predictions, hw, edition, sink);
  const MeasuredRow& best = report.rows.front();
  report.best = core::OptimizationResult{
      best.config, core::BenchmarkResult{best.summary.tokens_per_sec, best.summary.latency_ms, best.summary.peak_memory_mb}};
  write_output(report, &*plan, request, model, edition, sink);
  report.elapsed_s = elapsed();

  if (request.use_cache && cache_entry) {
    std::error_code ignored;
    fs::create_directories(cache_entry->parent_path(), ignored);
    if (auto stored = platform::replace_file_atomically(
            *cache_entry, core::write_json(to_json_value(report), core::JsonLayout::Compact));
        !stored) {
      sink.line(fmt::format("{}Warning: could not write cache: {}", edition.log_prefix(), stored.error().message()));
    }
  }
  return report;
}

core::JsonValue to_json_value(const MeasuredRow& row) {
  // Flat: the configuration's own members first, then the figures.
  core::JsonValue value = core::to_json_value(row.config);
  value["tokens_per_sec"] = row.summary.tokens_per_sec;
  value["relative_spread"] = row.summary.relative_spread;
  value["latency_ms"] = row.summary.latency_ms;
  value["peak_memory_mb"] = row.summary.peak_memory_mb;
  value["runs"] = row.runs;
  value["cut_early"] = row.cut_early;
  value["source_file"] = row.source_file;
  return value;
}

core::JsonValue to_json_value(const FailedConfig& failed) {
  core::JsonValue value = core::to_json_value(failed.config);
  value["reason"] = failed.reason;
  return value;
}

namespace {

core::Result<MeasuredRow> row_from_json(const core::JsonValue& value) {
  if (!value.is_object()) return core::fail("row is not an object");
  auto config = core::runtime_config_from_json(value);
  if (!config) return std::unexpected(config.error());
  try {
    MeasuredRow row;
    row.config = *config;
    row.summary.tokens_per_sec = value.at("tokens_per_sec").get<double>();
    row.summary.relative_spread = value.at("relative_spread").get<double>();
    row.summary.latency_ms = value.at("latency_ms").get<double>();
    row.summary.peak_memory_mb = value.at("peak_memory_mb").get<std::uint64_t>();
    row.runs = value.at("runs").get<std::uint32_t>();
    row.cut_early = value.at("cut_early").get<bool>();
    row.source_file = value.at("source_file").get<bool>();
    return row;
  } catch (const core::JsonValue::exception& error) {
    return core::fail(fmt::format("malformed row: {}", error.what()));
  }
}

}  // namespace

core::JsonValue to_json_value(const MeasureReport& report) {
  core::JsonValue value = core::JsonValue::object();
  value["best"] = core::to_json_value(report.best);
  core::JsonValue rows = core::JsonValue::array();
  for (const MeasuredRow& row : report.rows) rows.push_back(to_json_value(row));
  value["rows"] = std::move(rows);
  value["baseline"] = report.baseline ? to_json_value(*report.baseline) : core::JsonValue();
  const auto speedup = report.speedup();
  value["speedup"] = speedup ? core::JsonValue(*speedup) : core::JsonValue();
  core::JsonValue failures = core::JsonValue::array();
  for (const FailedConfig& failed : report.failures) {
    failures.push_back(to_json_value(failed));
  }
  value["failures"] = std::move(failures);
  value["notes"] = report.notes;
  value["busy_machine"] = report.busy_machine;
  value["busy_cores"] = report.busy_cores ? core::JsonValue(*report.busy_cores) : core::JsonValue();
  value["budget_exhausted"] = report.budget_exhausted;
  value["budget_s"] = report.budget_s;
  value["elapsed_s"] = report.elapsed_s;
  value["repetitions"] = report.repetitions;
  value["output_path"] = report.output_path ? core::JsonValue(core::display_path(*report.output_path)) : core::JsonValue();
  return value;
}

core::Result<MeasureReport> measure_report_from_json(const core::JsonValue& value) {
  if (!value.is_object()) return core::fail("report is not an object");
  try {
    MeasureReport report;
    auto best = core::optimization_result_from_json(value.at("best"));
    if (!best) return std::unexpected(best.error());
    report.best = *best;
    for (const core::JsonValue& row : value.at("rows")) {
      auto parsed = row_from_json(row);
      if (!parsed) return std::unexpected(parsed.error());
      report.rows.push_back(*parsed);
    }
    if (report.rows.empty()) return core::fail("report without rows");
    if (!value.at("baseline").is_null()) {
      auto parsed = row_from_json(value.at("baseline"));
      if (!parsed) return std::unexpected(parsed.error());
      report.baseline = *parsed;
    }
    for (const core::JsonValue& failed : value.at("failures")) {
      auto config = core::runtime_config_from_json(failed);
      if (!config) return std::unexpected(config.error());
      report.failures.push_back({*config, failed.at("reason").get<std::string>()});
    }
    report.notes = value.at("notes").get<std::vector<std::string>>();
    report.busy_machine = value.at("busy_machine").get<bool>();
    if (!value.at("busy_cores").is_null()) report.busy_cores = value.at("busy_cores").get<double>();
    report.budget_exhausted = value.at("budget_exhausted").get<bool>();
    report.budget_s = value.at("budget_s").get<double>();
    report.elapsed_s = value.at("elapsed_s").get<double>();
    report.repetitions = value.at("repetitions").get<std::uint32_t>();
    return report;
  } catch (const core::JsonValue::exception& error) {
    return core::fail(fmt::format("malformed report: {}", error.what()));
  }
}

}  // namespace quenrith::optimizer
