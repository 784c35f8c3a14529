/*
 * Compares quantised copies of one GGUF model with the model itself and turns the outcome into a
 * report and its JSON. quality() first settles the format, model, texts and context, then builds a
 * grid with one configuration per quantisation, from which the copies are prepared under the
 * model's lock. A QualityScorer supplies the source's base figures before the copies are compared,
 * and each copy's row comes either from figures it already holds or from a new run. Notes gather
 * in the report along the way, and to_json_value() only renders what the report holds.
 */
#include "optimizer/quality.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/quantization_kinds.hpp"
#include "core/text_format.hpp"
#include "hardware/profile.hpp"
#include "optimizer/measurement/timing/candidate_list.hpp"
#include "optimizer/measurement/quality/copy_quality.hpp"
#include "optimizer/measurement/copies/model_lock.hpp"
#include "optimizer/measurement/quality/calibration_text.hpp"
#include "optimizer/measurement/quality/quality_scorer.hpp"
#include "optimizer/measurement/copies/run_files.hpp"
#include "optimizer/model_request.hpp"
#include "optimizer/result_cache.hpp"
#include "platform/stop.hpp"

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;

// A list the caller gives is taken as it stands, so an empty one yields no copies rather than the
// default set.
std::vector<QuantizationStrategy> wanted_quantizations(const QualityRequest& request) {
  if (request.quantizations) return *request.quantizations;
  return {kQualityReportQuantizations.begin(), kQualityReportQuantizations.end()};
}

}  // namespace

core::Result<QualityReport> quality(const QualityRequest& request, const core::Edition& edition, core::LineSink& sink) {
  // The format and the two numeric limits are checked before the model file is read, so a wrong
  // request fails without that cost.
  const auto format = model_format_of(request.model_path, request.format);
  if (!format) return core::fail(format.error());
  if (*format != core::ModelFormat::GGUF) {
    return core::fail("quality is measured with llama-perplexity, which reads GGUF models only");
  }
  // Only a given value is checked: 1 fails, 2 passes, and an absent one is resolved by
  // quality_context() below.
  if (request.context_length && *request.context_length < 2) return core::fail("context_length must be at least 2");
  if (request.chunks && *request.chunks == 0) return core::fail("chunks must be at least 1");
  const auto read = read_model(request.model_path, *format, edition);
  if (!read) return core::fail(read.error());
  const core::ModelInfo& model = *read;
  const core::HardwareProfile hw = hardware::profile(edition);

  auto texts = quality_texts(request.text_path, request.calibration_path, edition);
  if (!texts) return core::fail(texts.error());
  // A reference into `texts`, which therefore has to outlive its uses here.
  const std::filesystem::path& text = texts->evaluation;

  QualityReport report;
  report.model_path = request.model_path;
  report.text_path = texts->text;
  report.texts = texts_description(*texts);
  // Resolved once and handed to the scorer too, so the context reported is the one scored with.
  report.context = quality_context(model, request.context_length);

  // The copies, made as a measurement makes them: one llama.cpp configuration per quantisation.
  std::vector<core::RuntimeConfig> grid;
  for (QuantizationStrategy q : wanted_quantizations(request)) {
    // A quantisation named twice keeps its first place: Q8_0 asked for twice gives one
    // configuration, hence one copy and at most one row.
    const bool named_before = std::any_of(grid.begin(), grid.end(), [&](const auto& c) { return c.quantization == q; });
    if (named_before) continue;
    // A core count of 0, from a profile that could not tell, becomes 1 thread.
    grid.push_back({core::RuntimeKind::LlamaCpp, q, std::max<std::uint32_t>(hw.cpu.core_count, 1), 512, 0});
  }
  // Copies are made under the model's lock, as a measurement makes them.
  platform::FileLock lock;
  // Without a key (the model file's metadata cannot be read) the run goes on unlocked. Declared
  // outside this block, the lock is held until the function returns, so it covers the scoring as
  // well as the making of the copies.
  if (const auto key = cache_key(hw, model.path)) {
    auto locked = lock_model(*key, edition, sink);
    if (!locked) return core::fail(locked.error());
    lock = std::move(*locked);
  }
  auto files = prepare_run_files(grid, model, hw, source_facts(model), request.use_cache, edition, sink, report.notes,
                                 CopyCheckDepth::Identity, &*texts);
  if (!files) return core::fail(files.error());

  QualityScorer scorer(model, ScoringSetup{.text = text,
                                           .context = report.context,
                                           .chunks = request.chunks.value_or(kDefaultQualityChunks),
                                           .threads = std::max<std::uint32_t>(hw.cpu.core_count, 1),
                                           .use_cache = request.use_cache});
  // This only chooses the progress line. A quantisation the source is stored at counts as done,
  // since the loop below never scores it.
  const bool all_kept = scorer.has_base() && std::all_of(grid.begin(), grid.end(), [&](const core::RuntimeConfig& c) {
                          return files->from_source.contains(c.quantization) || scorer.kept(c.quantization);
                        });
  sink.line(all_kept ? fmt::format("{}Quality: every figure is kept from an earlier call", edition.log_prefix())
                     : fmt::format("{}Quality: the source's logits over {} ({} tokens of context)",
                                   edition.log_prefix(), core::display_path(texts->text), report.context));
  // The base comes before the copies: without the source's figures there is nothing to compare
  // them with, so its failure ends the call.
  auto base = scorer.base();
  if (!base) return core::fail(base.error());

  for (const core::RuntimeConfig& config : grid) {
    // Looked at once per configuration, so a stop request between two copies ends the call with no
    // report.
    if (platform::stop_requested()) return platform::interrupted();
    const QuantizationStrategy q = config.quantization;
    // Handled before the lookups in `files->files`, and leaves a note in place of a row.
    if (files->from_source.contains(q)) {
      report.notes.push_back(fmt::format("{} is the source itself; it has nothing to compare", core::to_text(q)));
      continue;
    }
    // With an error code file_size does not throw; on failure it returns the largest value of its
    // type, so the rows below store 0 instead.
    std::error_code unknown;
    const std::uint64_t bytes = std::filesystem::file_size(files->files.at(q), unknown);
    // Figures already held skip the run and mark the row as coming from the cache; a newly scored
    // row carries false.
    if (const auto kept = scorer.kept(q)) {
      report.rows.push_back({q, files->files.at(q), unknown ? 0 : bytes, *kept, true});
      continue;
    }
    auto statistics = scorer.score(q, files->files.at(q));
    if (!statistics) return core::fail(statistics.error());
    sink.line(fmt::format("{}Quality: {} mean KLD {}, same top token {} %, perplexity x{}", edition.log_prefix(),
                          core::to_text(q), core::format_fixed(statistics->mean_kld.value, 6),
                          core::format_fixed(statistics->same_top_percent.value, 1),
                          core::format_fixed(statistics->ppl_ratio.value, 4)));
    report.rows.push_back({q, files->files.at(q), unknown ? 0 : bytes, *statistics, false});
  }
  // The source's run may have come after the first look (a copy not kept): its figures now.
  base = scorer.base();
  report.source_perplexity = base->perplexity;
  report.chunks = base->chunks;
  report.scored_tokens = base->scored_tokens;
  if (const auto capped = scorer.capped_at()) {
    report.notes.push_back(fmt::format(
        "the logits of at most {} chunks fit in the free space of the cache; the rest of the text, if any, is not "
        "scored",
        *capped));
  }
  // Failing to keep the figures costs only a later call its shortcut, so it is a warning and the
  // finished report is still returned.
  if (auto kept = scorer.keep(); !kept) {
    sink.line(fmt::format("{}Warning: could not keep the quality figures: {}", edition.log_prefix(),
                          kept.error().chain_text()));
  }
  return report;
}

core::JsonValue to_json_value(const QualityReport& report) {
  core::JsonValue value = core::JsonValue::object();
  value["model_path"] = core::display_path(report.model_path);
  value["text_path"] = core::display_path(report.text_path);
  value["texts"] = report.texts;
  value["context_length"] = report.context;
  value["chunks"] = report.chunks;
  value["scored_tokens"] = report.scored_tokens;
  value["source_perplexity"] = estimate_json(report.source_perplexity);
  core::JsonValue rows = core::JsonValue::array();
  for (const QualityRow& row : report.rows) {
    // The statistics' object is the base of the row, and the members naming the copy are added to
    // it.
    core::JsonValue r = statistics_json(row.statistics);
    r["quantization"] = std::string(core::to_text(row.quantization));
    // Derived from the quantisation, as the row has no such field.
    r["imatrix"] = core::needs_importance_matrix(row.quantization);
    r["file_path"] = core::display_path(row.file);
    // 0 here means the size could not be read.
    r["file_bytes"] = row.file_bytes;
    r["from_cache"] = row.from_cache;
    rows.push_back(std::move(r));
  }
  value["rows"] = std::move(rows);
  value["notes"] = report.notes;
  return value;
}

}  // namespace quenrith::optimizer
