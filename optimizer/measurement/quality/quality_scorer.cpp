/*
 * Runs the source model to write a logits file, scores copies against it, and carries the figures
 * over between scorers in a JSON file. The constructor derives that file's name and loads what it
 * holds, which kept() and has_base() then look up without running a model. score() and base()
 * reach the source's run through ensure_logits(), which passes on to write_logits() until one
 * attempt has succeeded or failed. The destructor removes the logits but saves no figures, so new
 * ones outlive the scorer only if keep() is called before it goes.
 */
#include "optimizer/measurement/quality/quality_scorer.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/plausible_figures.hpp"
#include "core/record_json.hpp"
#include "optimizer/measurement/quality/copy_quality.hpp"
#include "core/text_format.hpp"
#include "platform/disk_space.hpp"
#include "platform/file_read.hpp"
#include "platform/sha256.hpp"
#include "platform/state_files.hpp"
#include "runtime/script_location.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;
using core::QuantizationStrategy;

constexpr std::size_t kMaxFiguresBytes = 1 << 20;

}  // namespace

core::Result<fs::path> quality_text(const std::optional<fs::path>& given, const core::Edition& edition) {
  std::optional<fs::path> text = given;
  if (!text) text = runtime::find_helper_script(edition, kQualityTextName, runtime::ScriptKind::Benchmark);
  if (!text) {
    return core::fail(fmt::format("the evaluation text {} that the package ships was not found; pass text_path",
                                  kQualityTextName));
  }
  // Opened here to prove it readable and to learn its size; the caller gets the path back. A text
  // of exactly 256 MiB still passes.
  auto opened = platform::open_for_reading(*text);
  if (!opened) {
    return core::fail(opened.error().context(fmt::format("cannot open text file '{}'", core::display_path(*text))));
  }
  if (opened->size > kMaxQualityTextBytes) {
    return core::fail(
        fmt::format("text file '{}' is larger than {} MiB", core::display_path(*text), kMaxQualityTextBytes >> 20));
  }
  return *text;
}

std::uint32_t quality_context(const core::ModelInfo& model, std::optional<std::uint32_t> given) {
  if (given) return *given;
  // A length of 0 or 1 counts as not stated. A model stating 256 gets 256, one stating 4096 gets
  // the default 512, and one stating nothing gets 512 too.
  const std::uint32_t own = model.ir.context_length.value_or(0);
  return own >= 2 ? std::min(kDefaultQualityContext, own) : kDefaultQualityContext;
}

// `base` and `copies` may come from the figures file or from runs, whereas `logits_written` is set
// only by a run of this scorer. A base that was loaded therefore does not mean there are logits to
// compare with.
struct QualityScorer::State {
  core::ModelInfo model;
  ScoringSetup setup;
  std::optional<fs::path> figures_file;
  std::optional<BaseRun> base;
  std::map<std::pair<QuantizationStrategy, KvCacheType>, KldStatistics> copies;
  std::optional<fs::path> logits;  // written by this scorer; removed with it
  bool logits_written = false;
  std::optional<core::Error> source_failure;  // the source's run failed once: every copy fails with it

  // The source's logits, written once; a failure is kept rather than run again for every copy.
  core::Result<void> ensure_logits() {
    if (logits_written) return {};
    if (source_failure) return core::fail(*source_failure);
    auto written = write_logits();
    // Keeps any failure of write_logits(), a missing cache directory or a full disk included, so
    // freeing space does not help this scorer: a new one is needed.
    if (!written) source_failure = written.error();
    return written;
  }
  // The chunk count that disk space forced on the source's run. Once set, keep() writes nothing,
  // because the file's name stands for the count asked for.
  std::optional<std::uint64_t> capped_at;

  void load() {
    // Every early return below leaves `base` and `copies` empty, so unusable figures cost a new
    // run rather than an error.
    if (!figures_file) return;
    const auto json = platform::read_kept_json(*figures_file, kMaxFiguresBytes);
    if (!json || !json->is_object()) return;
    core::RecordReader read(*json);
    const auto perplexity = estimate_from_json(read.member("source_perplexity"));
    const std::uint64_t chunks = read.u64("chunks");
    const std::uint64_t tokens = read.u64("scored_tokens");
    const core::JsonValue& kept = read.member("copies");
    if (read.error() || !perplexity || !kept.is_object() || chunks == 0 || tokens == 0) return;
    core::FigureCheck check;
    check(core::Figure::Perplexity, perplexity->value).uncertainty(core::Figure::Perplexity, perplexity->error);
    if (check.error()) return;
    // Set only after the source's figures have passed their checks, and before any copy is taken:
    // the copies were measured against this source and mean nothing without it.
    base = BaseRun{*perplexity, chunks, tokens};
    for (const auto& [name, figures] : kept.items()) {
      const auto key = copy_key_from_text(name);
      const auto statistics = statistics_from_json(figures);
      // An entry whose name or figures cannot be read is dropped alone; the others still load.
      if (key && statistics) copies.emplace(*key, *statistics);
    }
  }

  PerplexityRun run_of(const fs::path& model_file, KvCacheType cache = KvCacheType::F16) const {
    PerplexityRun run;
    run.cache = cache;
    run.model = model_file;
    run.text = setup.text;
    // Both callers have set the path by now: write_logits() does so before it calls this, and
    // score() gets here only after ensure_logits() has succeeded.
    run.logits = logits.value_or(fs::path());
    run.context = setup.context;
    run.threads = setup.threads;
    run.chunks = setup.chunks;
    return run;
  }

  core::Result<void> write_logits() {
    const auto directory = platform::cache_directory();
    if (!directory) return core::fail("could not resolve the cache directory for the logits file");
    std::error_code failure;
    fs::create_directories(*directory, failure);
    // The path is stored before the run starts, so the destructor also removes a file that a
    // failed run left half written. The process id keeps processes sharing the cache directory off
    // each other's file.
    logits = *directory / fmt::format(".quality-logits.{}.partial", ::getpid());
    PerplexityRun run = run_of(model.path);
    // Without a vocabulary size the space needed per chunk cannot be worked out, so the count
    // asked for stands unchecked.
    if (model.ir.vocabulary_size) {
      // The logits file grows with every chunk: as many as the free space holds, no more.
      auto free = platform::free_bytes(*directory);
      if (!free) return core::fail(free.error().context(fmt::format("free space of '{}'", core::display_path(*directory))));
      const std::uint64_t fit = logits_chunks_that_fit(*free, *model.ir.vocabulary_size, setup.context);
      if (fit == 0) {
        return core::fail(fmt::format(
            "not enough free disk space in '{}' for the source's logits: {} MB free, about {} MB needed per chunk of "
            "{} tokens",
            core::display_path(*directory), *free / 1'000'000,
            (logits_bytes_per_chunk(*model.ir.vocabulary_size, setup.context) + (64ull << 20)) / 1'000'000,
            setup.context));
      }
      // With 8 chunks asked for and room for 5, the run is cut to 5. When the whole text is asked
      // for there is no count to compare, so the number that fits becomes the limit.
      if (!run.chunks || fit < *run.chunks) run.chunks = fit;
    }
    auto written = write_base_logits(run);
    if (!written) return core::fail(written.error().context("the source model's run failed"));
    // Fewer chunks than the cap allowed (or the text held) were scored: the figures are partial.
    if (run.chunks && written->chunks == *run.chunks && run.chunks != setup.chunks) capped_at = *run.chunks;
    // The same model, text, context and chunks give the same logits: figures kept for other copies stand.
    base = *written;
    logits_written = true;
    return {};
  }
};

QualityScorer::QualityScorer(const core::ModelInfo& model, ScoringSetup setup) : state_(std::make_unique<State>()) {
  state_->model = model;
  state_->setup = std::move(setup);
  const auto directory = platform::cache_directory();
  // The digests cover contents, not paths: a renamed model keeps its figures and an edited one
  // gets a new key. If a digest or the directory is missing, `figures_file` stays absent and both
  // load() and keep() do nothing.
  const auto model_digest = platform::sha256_file_hex(model.path);
  // `setup` has been moved from by this point, so the text is reached through the state.
  const auto text_digest = platform::sha256_file_hex(state_->setup.text);
  if (directory && model_digest && text_digest) {
    const std::string chunks = state_->setup.chunks ? std::to_string(*state_->setup.chunks) : std::string("all");
    if (const auto key = platform::sha256_hex(
            fmt::format("{}\n{}\n{}\n{}", *model_digest, *text_digest, state_->setup.context, chunks))) {
      state_->figures_file = *directory / fmt::format("quality-{}.json", *key);
    }
  }
  if (state_->setup.use_cache) state_->load();
}

QualityScorer::~QualityScorer() {
  if (state_ && state_->logits) {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, as a destructor needs.
    fs::remove(*state_->logits, ignored);
  }
}

std::optional<KldStatistics> QualityScorer::kept(QuantizationStrategy quantization, KvCacheType cache) const {
  const auto found = state_->copies.find({quantization, cache});
  if (found == state_->copies.end()) return std::nullopt;
  return found->second;
}

bool QualityScorer::has_base() const { return state_->base.has_value(); }

core::Result<BaseRun> QualityScorer::base() {
  // A base loaded from the figures file is returned without running the source.
  if (!state_->base) {
    if (auto written = state_->ensure_logits(); !written) return core::fail(written.error());
  }
  return *state_->base;
}

core::Result<KldStatistics> QualityScorer::score(QuantizationStrategy quantization, const fs::path& copy,
                                                 KvCacheType cache) {
  // Needed even when the base was loaded, since the comparison reads the logits file itself. Kept
  // figures are not consulted here; that is what kept() is for.
  if (auto written = state_->ensure_logits(); !written) return core::fail(written.error());
  auto statistics = compare_with_base(state_->run_of(copy, cache));
  if (!statistics) {
    return core::fail(statistics.error().context(
        fmt::format("the {} copy's run failed", copy_key_text(quantization, cache))));
  }
  // Replaces figures already held for the same copy and cache type.
  state_->copies[{quantization, cache}] = *statistics;
  return *statistics;
}

std::optional<std::uint64_t> QualityScorer::capped_at() const { return state_->capped_at; }

core::Result<void> QualityScorer::keep() const {
  // Having nothing to write, or no place for it, counts as success.
  if (!state_->setup.use_cache || !state_->figures_file || !state_->base || state_->capped_at) return {};
  core::JsonValue value = core::JsonValue::object();
  value["source_perplexity"] = estimate_json(state_->base->perplexity);
  value["chunks"] = state_->base->chunks;
  value["scored_tokens"] = state_->base->scored_tokens;
  core::JsonValue copies = core::JsonValue::object();
  // load() turns these names back into keys with copy_key_from_text(), so the two conversions must
  // stay in step. The map also holds the copies loaded at construction, so rewriting the file does
  // not lose them.
  for (const auto& [key, statistics] : state_->copies) copies[copy_key_text(key.first, key.second)] = statistics_json(statistics);
  value["copies"] = std::move(copies);
  return platform::write_kept_json(*state_->figures_file, value);
}

}  // namespace quenrith::optimizer
