#include "optimizer/quality.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/record_json.hpp"
#include "core/text_format.hpp"
#include "hardware/profile.hpp"
#include "optimizer/measurement/perplexity_run.hpp"
#include "optimizer/measurement/run_files.hpp"
#include "optimizer/model_request.hpp"
#include "platform/disk_space.hpp"
#include "platform/file_read.hpp"
#include "platform/sha256.hpp"
#include "platform/state_files.hpp"
#include "platform/stop.hpp"
#include "runtime/script_location.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;
using core::QuantizationStrategy;

constexpr std::size_t kMaxFiguresBytes = 1 << 20;
// A text is read by the tool, not by us; this only keeps an absurd file from being digested.
constexpr std::uint64_t kMaxTextBytes = 256ull << 20;

// Removes the logits file when the call ends, however it ends.
class RemovedAtExit {
 public:
  explicit RemovedAtExit(fs::path file) : file_(std::move(file)) {}
  ~RemovedAtExit() {
    std::error_code ignored;
    fs::remove(file_, ignored);
  }
  RemovedAtExit(const RemovedAtExit&) = delete;
  RemovedAtExit& operator=(const RemovedAtExit&) = delete;

 private:
  fs::path file_;
};

core::JsonValue estimate_json(const Estimate& estimate) {
  return core::JsonValue{{"value", estimate.value}, {"error", core::json_or_null(estimate.error)}};
}

std::optional<Estimate> estimate_from_json(const core::JsonValue& value) {
  core::RecordReader read(value);
  Estimate estimate{read.number("value"), read.optional_number("error")};
  if (read.error()) return std::nullopt;
  return estimate;
}

core::JsonValue statistics_json(const KldStatistics& s) {
  core::JsonValue value = core::JsonValue::object();
  value["mean_kld"] = estimate_json(s.mean_kld);
  value["median_kld"] = s.median_kld;
  value["p99_kld"] = s.p99_kld;
  value["same_top_percent"] = estimate_json(s.same_top_percent);
  value["ppl_ratio"] = estimate_json(s.ppl_ratio);
  return value;
}

std::optional<KldStatistics> statistics_from_json(const core::JsonValue& value) {
  core::RecordReader read(value);
  const auto mean = estimate_from_json(read.member("mean_kld"));
  const auto same_top = estimate_from_json(read.member("same_top_percent"));
  const auto ratio = estimate_from_json(read.member("ppl_ratio"));
  KldStatistics statistics{};
  statistics.median_kld = read.number("median_kld");
  statistics.p99_kld = read.number("p99_kld");
  if (read.error() || !mean || !same_top || !ratio) return std::nullopt;
  statistics.mean_kld = *mean;
  statistics.same_top_percent = *same_top;
  statistics.ppl_ratio = *ratio;
  return statistics;
}

// What earlier calls measured for one model, text and context.
struct KeptFigures {
  std::optional<BaseRun> base;
  std::map<QuantizationStrategy, KldStatistics> copies;
};

KeptFigures load_figures(const fs::path& file) {
  KeptFigures kept;
  const auto json = platform::read_kept_json(file, kMaxFiguresBytes);
  if (!json || !json->is_object()) return kept;
  core::RecordReader read(*json);
  const auto perplexity = estimate_from_json(read.member("source_perplexity"));
  const std::uint64_t chunks = read.u64("chunks");
  const std::uint64_t tokens = read.u64("scored_tokens");
  const core::JsonValue& copies = read.member("copies");
  if (read.error() || !perplexity || !copies.is_object()) return kept;
  kept.base = BaseRun{*perplexity, chunks, tokens};
  for (const auto& [name, figures] : copies.items()) {
    const auto quantization = core::enum_from_text<QuantizationStrategy>(name);
    const auto statistics = statistics_from_json(figures);
    if (quantization && statistics) kept.copies.emplace(*quantization, *statistics);
  }
  return kept;
}

void store_figures(const fs::path& file, const KeptFigures& kept) {
  core::JsonValue value = core::JsonValue::object();
  value["source_perplexity"] = estimate_json(kept.base->perplexity);
  value["chunks"] = kept.base->chunks;
  value["scored_tokens"] = kept.base->scored_tokens;
  core::JsonValue copies = core::JsonValue::object();
  for (const auto& [quantization, statistics] : kept.copies) {
    copies[std::string(core::to_text(quantization))] = statistics_json(statistics);
  }
  value["copies"] = std::move(copies);
  (void)platform::write_kept_json(file, value);
}

core::Result<fs::path> text_file(const QualityRequest& request, const core::Edition& edition) {
  if (request.text_path) return *request.text_path;
  if (auto shipped = runtime::find_helper_script(edition, kQualityTextName, runtime::ScriptKind::Benchmark)) {
    return *shipped;
  }
  return core::fail(fmt::format("the evaluation text {} that the package ships was not found; pass text_path",
                                kQualityTextName));
}

std::vector<QuantizationStrategy> wanted_quantizations(const QualityRequest& request) {
  if (request.quantizations) return *request.quantizations;
  return {QuantizationStrategy::Q8_0, QuantizationStrategy::Q4_K_M, QuantizationStrategy::Q4_0};
}

}  // namespace

core::Result<QualityReport> quality(const QualityRequest& request, const core::Edition& edition, core::LineSink& sink) {
  const auto format = model_format_of(request.model_path, request.format);
  if (!format) return core::fail(format.error());
  if (*format != core::ModelFormat::GGUF) {
    return core::fail("quality is measured with llama-perplexity, which reads GGUF models only");
  }
  if (request.context_length && *request.context_length < 2) return core::fail("context_length must be at least 2");
  const auto read = read_model(request.model_path, *format, edition);
  if (!read) return core::fail(read.error());
  const core::ModelInfo& model = *read;
  const core::HardwareProfile hw = hardware::profile(edition);

  auto text = text_file(request, edition);
  if (!text) return core::fail(text.error());
  if (auto opened = platform::open_for_reading(*text); !opened) {
    return core::fail(opened.error().context(fmt::format("cannot open text file '{}'", core::display_path(*text))));
  } else if (opened->size > kMaxTextBytes) {
    return core::fail(fmt::format("text file '{}' is larger than {} MiB", core::display_path(*text), kMaxTextBytes >> 20));
  }

  QualityReport report;
  report.model_path = request.model_path;
  report.text_path = *text;
  const std::uint32_t model_context = model.ir.context_length.value_or(0);
  report.context = request.context_length.value_or(
      model_context >= 2 ? std::min(kDefaultQualityContext, model_context) : kDefaultQualityContext);

  // The copies, made as a measurement makes them: one llama.cpp configuration per quantisation.
  std::vector<core::RuntimeConfig> grid;
  for (QuantizationStrategy q : wanted_quantizations(request)) {
    const bool named_before = std::any_of(grid.begin(), grid.end(), [&](const auto& c) { return c.quantization == q; });
    if (named_before) continue;
    grid.push_back({core::RuntimeKind::LlamaCpp, q, std::max<std::uint32_t>(hw.cpu.core_count, 1), 512, 0});
  }
  auto files = prepare_run_files(grid, model, hw, source_facts(model), edition, sink, report.notes);
  if (!files) return core::fail(files.error());

  const auto directory = platform::cache_directory();
  const auto model_digest = platform::sha256_file_hex(model.path);
  const auto text_digest = platform::sha256_file_hex(*text);
  std::optional<fs::path> figures_file;
  if (directory && model_digest && text_digest) {
    if (const auto key = platform::sha256_hex(fmt::format("{}\n{}\n{}", *model_digest, *text_digest, report.context))) {
      figures_file = *directory / fmt::format("quality-{}.json", *key);
    }
  }
  KeptFigures kept = request.use_cache && figures_file ? load_figures(*figures_file) : KeptFigures{};

  const bool all_kept = kept.base && std::all_of(grid.begin(), grid.end(), [&](const core::RuntimeConfig& c) {
                          return files->from_source.contains(c.quantization) || kept.copies.contains(c.quantization);
                        });
  std::optional<RemovedAtExit> logits_guard;
  bool capped = false;  // fewer chunks than the text holds, for want of disk space: nothing is kept
  PerplexityRun run;
  run.text = *text;
  run.context = report.context;
  run.threads = std::max<std::uint32_t>(hw.cpu.core_count, 1);
  if (!all_kept) {
    if (!directory) return core::fail("could not resolve the cache directory for the logits file");
    std::error_code failure;
    fs::create_directories(*directory, failure);
    run.logits = *directory / fmt::format(".quality-logits.{}.partial", ::getpid());
    logits_guard.emplace(run.logits);
    run.model = model.path;
    if (model.ir.vocabulary_size) {
      // The logits file grows with every chunk: as many as the free space holds, no more.
      auto free = platform::free_bytes(*directory);
      if (!free) return core::fail(free.error().context(fmt::format("free space of '{}'", core::display_path(*directory))));
      run.chunks = logits_chunks_that_fit(*free, *model.ir.vocabulary_size, report.context);
      if (*run.chunks == 0) {
        return core::fail(fmt::format(
            "not enough free disk space in '{}' for the source's logits: {} MB free, about {} MB needed per chunk of "
            "{} tokens",
            core::display_path(*directory), *free / 1'000'000,
            (logits_bytes_per_chunk(*model.ir.vocabulary_size, report.context) + (64ull << 20)) / 1'000'000,
            report.context));
      }
    }
    sink.line(fmt::format("{}Quality: the source's logits over {} ({} tokens of context)", edition.log_prefix(),
                          core::display_path(*text), report.context));
    auto base = write_base_logits(run);
    if (!base) return core::fail(base.error().context("the source model's run failed"));
    // The same model, text and context give the same logits: figures kept for other copies stand.
    kept.base = *base;
    capped = run.chunks && base->chunks == *run.chunks;
    if (capped) {
      report.notes.push_back(fmt::format("the logits of at most {} chunks fit in the free space of '{}'; the rest of "
                                         "the text, if any, is not scored",
                                         *run.chunks, core::display_path(*directory)));
    }
  } else {
    sink.line(fmt::format("{}Quality: every figure is kept from an earlier call", edition.log_prefix()));
  }
  report.source_perplexity = kept.base->perplexity;
  report.chunks = kept.base->chunks;
  report.scored_tokens = kept.base->scored_tokens;

  for (const core::RuntimeConfig& config : grid) {
    if (platform::stop_requested()) return platform::interrupted();
    const QuantizationStrategy q = config.quantization;
    if (files->from_source.contains(q)) {
      report.notes.push_back(fmt::format("{} is the source itself; it has nothing to compare", core::to_text(q)));
      continue;
    }
    if (const auto found = kept.copies.find(q); found != kept.copies.end()) {
      report.rows.push_back({q, found->second, true});
      continue;
    }
    run.model = files->files.at(q);
    auto statistics = compare_with_base(run);
    if (!statistics) {
      return core::fail(statistics.error().context(fmt::format("the {} copy's run failed", core::to_text(q))));
    }
    sink.line(fmt::format("{}Quality: {} mean KLD {}, same top token {} %, perplexity x{}", edition.log_prefix(),
                          core::to_text(q), core::format_fixed(statistics->mean_kld.value, 6),
                          core::format_fixed(statistics->same_top_percent.value, 1),
                          core::format_fixed(statistics->ppl_ratio.value, 4)));
    kept.copies[q] = *statistics;
    report.rows.push_back({q, *statistics, false});
  }
  if (request.use_cache && figures_file && !capped) store_figures(*figures_file, kept);
  return report;
}

core::JsonValue to_json_value(const QualityReport& report) {
  core::JsonValue value = core::JsonValue::object();
  value["model_path"] = core::display_path(report.model_path);
  value["text_path"] = core::display_path(report.text_path);
  value["context_length"] = report.context;
  value["chunks"] = report.chunks;
  value["scored_tokens"] = report.scored_tokens;
  value["source_perplexity"] = estimate_json(report.source_perplexity);
  core::JsonValue rows = core::JsonValue::array();
  for (const QualityRow& row : report.rows) {
    core::JsonValue r = statistics_json(row.statistics);
    r["quantization"] = std::string(core::to_text(row.quantization));
    r["from_cache"] = row.from_cache;
    rows.push_back(std::move(r));
  }
  value["rows"] = std::move(rows);
  value["notes"] = report.notes;
  return value;
}

}  // namespace quenrith::optimizer
