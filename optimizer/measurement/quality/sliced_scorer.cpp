/*
 * Scores quantised copies against their source model one slice of the text at a time, so that a
 * caller can stop once the slices read settle the matter. The first score() on a slice has the
 * source write its logits into a folder named after the process; that copy and later ones are then
 * compared with the same logits. Results gather in State::copies, which the constructor fills from
 * the figures file and keep() writes back. The folder is removed with the scorer, while the
 * figures file stays for later ones.
 */
#include "optimizer/measurement/quality/sliced_scorer.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "core/plausible_figures.hpp"
#include "core/record_json.hpp"
#include "core/text_format.hpp"
#include "optimizer/measurement/file_identity.hpp"
#include "optimizer/measurement/quality/copy_quality.hpp"
#include "optimizer/measurement/quality/perplexity_run.hpp"
#include "optimizer/measurement/quality/quality_scorer.hpp"
#include "optimizer/measurement/quality/text_slices.hpp"
#include "platform/disk_space.hpp"
#include "platform/sha256.hpp"
#include "platform/state_files.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;
using core::QuantizationStrategy;
using CopyKey = std::pair<QuantizationStrategy, KvCacheType>;

// 4 MiB, the limit load() passes when it reads the figures file.
constexpr std::size_t kMaxFiguresBytes = 4 << 20;

// The member names must match those slice_from_json() looks up, or kept slices are dropped on the
// next load.
core::JsonValue slice_json(const SliceScore& slice) {
  core::JsonValue value = core::JsonValue::object();
  value["chunk_klds"] = slice.chunk_klds;
  value["statistics"] = statistics_json(slice.statistics);
  return value;
}

// A kept slice, absent when malformed or a figure lies outside its physical bounds.
std::optional<SliceScore> slice_from_json(const core::JsonValue& value) {
  if (!value.is_object()) return std::nullopt;
  const auto chunks = value.find("chunk_klds");
  const auto statistics = value.find("statistics");
  // A slice may hold fewer chunks than kChunksPerSlice, but not none and not more.
  if (chunks == value.end() || statistics == value.end() || !chunks->is_array() || chunks->empty() ||
      chunks->size() > kChunksPerSlice) {
    return std::nullopt;
  }
  SliceScore slice;
  core::FigureCheck check;
  for (const core::JsonValue& chunk : *chunks) {
    if (!chunk.is_number()) return std::nullopt;
    slice.chunk_klds.push_back(chunk.get<double>());
    check(core::Figure::KlDivergence, slice.chunk_klds.back());
  }
  const auto figures = statistics_from_json(*statistics);
  // The check is asked once, after all chunks have gone through it. One implausible chunk drops
  // the whole slice, which load() then leaves out as if it had not been scored.
  if (check.error() || !figures) return std::nullopt;
  slice.statistics = *figures;
  return slice;
}

// slice_folder() appends the process id and remove_abandoned_folders() parses it back, so
// ".quality-slices.4711" belongs to process 4711. Both rely on this one prefix.
constexpr std::string_view kFolderPrefix = ".quality-slices.";

// The slice folders of processes that were killed before they could remove theirs.
void remove_abandoned_folders(const fs::path& directory) {
  std::error_code failure;
  for (fs::directory_iterator it(directory, failure), end; !failure && it != end; it.increment(failure)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kFolderPrefix)) continue;
    int pid = 0;
    const std::string_view digits = std::string_view(name).substr(kFolderPrefix.size());
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The whole rest of the name must be a positive number. This also matters for kill() below,
    // where 0 or a negative id would address a process group rather than one process.
    if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() || pid <= 0) continue;
    // Signal 0 delivers nothing and only tests whether the process exists. ESRCH alone proves that
    // it is gone; EPERM, for one, means it runs under another user.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its process lives (or cannot be told)
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace

// What the scorer knows and has on disk. The folder and the two maps after it describe this
// scorer's own source runs; `copies` mixes kept figures with fresh ones.
struct SlicedScorer::State {
  core::ModelInfo model;
  SlicedSetup setup;
  std::size_t slices = 1;
  // Absent when the cache directory or either digest could not be had: load() then reads nothing
  // and keep() fails, but scoring still works.
  std::optional<fs::path> figures_file;
  // By copy and KV cache type, then by slice index from 0. Slices may be missing in between, since
  // each is scored or loaded on its own.
  std::map<CopyKey, std::map<std::size_t, SliceScore>> copies;
  // Slices that came from the figures file; score() does not change these counts.
  std::map<CopyKey, std::size_t> kept_counts;
  std::optional<fs::path> folder;                       // the slices' texts and logits; removed with the scorer
  std::map<std::size_t, fs::path> logits;               // written so far
  std::map<std::size_t, core::Error> source_failures;   // a slice whose source run failed

  // Takes what it can from the figures file and skips the rest entry by entry, so one malformed
  // slice does not cost the others. `slices` must be set before, as it bounds the indices
  // accepted.
  void load() {
    if (!figures_file) return;
    const auto json = platform::read_kept_json(*figures_file, kMaxFiguresBytes);
    if (!json || !json->is_object()) return;
    const auto kept = json->find("copies");
    if (kept == json->end() || !kept->is_object()) return;
    for (const auto& [name, kept_slices] : kept->items()) {
      const auto key = copy_key_from_text(name);
      if (!key || !kept_slices.is_object()) continue;
      for (const auto& [index_text, figures] : kept_slices.items()) {
        std::size_t index = 0;
        const auto parsed = std::from_chars(index_text.data(), index_text.data() + index_text.size(), index);
        // The whole name must be a number below the slice count: with 5 slices "4" is taken, while
        // "5" and "4x" are skipped.
        if (parsed.ec != std::errc() || parsed.ptr != index_text.data() + index_text.size() || index >= slices_count()) {
          continue;
        }
        if (auto slice = slice_from_json(figures)) {
          copies[*key][index] = std::move(*slice);
          ++kept_counts[*key];
        }
      }
    }
  }

  std::size_t slices_count() const { return slices; }

  // The folder holding the slices' texts, made with them on first use.
  core::Result<fs::path> slice_folder() {
    if (folder) return *folder;
    const auto directory = platform::cache_directory();
    if (!directory) return core::fail("could not resolve the cache directory for the text's slices");
    remove_abandoned_folders(*directory);
    const fs::path made = *directory / fmt::format("{}{}", kFolderPrefix, ::getpid());
    std::error_code failure;
    // A folder of this name may be left from an earlier process with the same id, which
    // remove_abandoned_folders() spares because that id is now alive. The next call overwrites
    // `failure`, so only the creation decides.
    fs::remove_all(made, failure);
    fs::create_directories(made, failure);
    if (failure) {
      return core::fail(core::Error(failure.message()).context(fmt::format("create '{}'", core::display_path(made))));
    }
    folder = made;
    auto text = platform::read_kept_file(setup.text, kMaxQualityTextBytes);
    if (!text) {
      return core::fail(text.error().context(fmt::format("cannot read text file '{}'", core::display_path(setup.text))));
    }
    const std::vector<std::string> pieces = cut_text(*text, slices);
    for (std::size_t i = 0; i < slices; ++i) {
      // A text with too little white space for every cut leaves the last slices empty: the tool says they are too short.
      auto written = platform::write_kept_file(made / fmt::format("slice-{}.txt", i), i < pieces.size() ? pieces[i] : "");
      if (!written) return core::fail(written.error());
    }
    return made;
  }

  // Builds the description of a run without starting it. The source and the copies get the same
  // logits path for a slice, which is how the comparison finds what the source wrote. Dereferences
  // `folder`, so slice_folder() must have succeeded before.
  PerplexityRun run_of(const fs::path& model_file, std::size_t slice, KvCacheType cache) const {
    PerplexityRun run;
    run.cache = cache;
    run.model = model_file;
    run.text = *folder / fmt::format("slice-{}.txt", slice);
    run.logits = *folder / fmt::format("slice-{}.logits", slice);
    run.context = setup.context;
    run.threads = setup.threads;
    run.chunks = kChunksPerSlice;
    run.placement_args = setup.placement_args;
    return run;
  }

  // The source's logits over `slice`, written once; a failure is kept rather than run again.
  core::Result<void> ensure_logits(std::size_t slice) {
    if (logits.contains(slice)) return {};
    if (const auto failed = source_failures.find(slice); failed != source_failures.end()) return core::fail(failed->second);
    auto written = write_logits(slice);
    if (!written) source_failures.emplace(slice, written.error());
    return written;
  }

  core::Result<void> write_logits(std::size_t slice) {
    auto made = slice_folder();
    if (!made) return core::fail(made.error());
    // Without a known vocabulary size the logits' size cannot be worked out, and the run starts
    // unchecked. The slices' texts are already written by now, so the free space measured no
    // longer includes their share.
    if (model.ir.vocabulary_size) {
      auto free = platform::free_bytes(*made);
      if (!free) return core::fail(free.error().context(fmt::format("free space of '{}'", core::display_path(*made))));
      if (logits_chunks_that_fit(*free, *model.ir.vocabulary_size, setup.context) < kChunksPerSlice) {
        return core::fail(fmt::format(
            "not enough free disk space in '{}' for the source's logits: {} MB free, about {} MB needed per slice",
            core::display_path(*made), *free / 1'000'000,
            (kChunksPerSlice * logits_bytes_per_chunk(*model.ir.vocabulary_size, setup.context) + (64ull << 20)) /
                1'000'000));
      }
    }
    // The source runs with the F16 cache whatever cache the copy will use, so one logits file per
    // slice serves every copy and cache type.
    const PerplexityRun run = run_of(model.path, slice, KvCacheType::F16);
    auto written = write_base_logits(run);
    if (!written) return core::fail(written.error().context(fmt::format("the source model's run over slice {} failed", slice + 1)));
    logits.emplace(slice, run.logits);
    return {};
  }
};

SlicedScorer::SlicedScorer(const core::ModelInfo& model, SlicedSetup setup) : state_(std::make_unique<State>()) {
  state_->model = model;
  state_->setup = std::move(setup);
  std::error_code failure;
  const std::uint64_t text_bytes = fs::file_size(state_->setup.text, failure);
  // On failure file_size() returns the largest value its type holds, so the size is taken as 0
  // instead. The slice count must be settled here, before the key and load() use it.
  state_->slices = optimizer::slice_count(failure ? 0 : text_bytes, state_->setup.context);
  const auto directory = platform::cache_directory();
  const auto model_digest = file_identity(model.path);
  const auto text_digest = platform::sha256_file_hex(state_->setup.text);
  if (directory && model_digest && text_digest) {
    // A change of model, text, context, slice count or chunks per slice leads to another figures
    // file, so slice indices in a file keep their meaning. Threads and placement arguments are not
    // in the key: figures kept under one choice of them are read under another.
    if (const auto key = platform::sha256_hex(fmt::format("{}\n{}\n{}\nslices {} of {} chunks", *model_digest,
                                                          *text_digest, state_->setup.context, state_->slices,
                                                          kChunksPerSlice))) {
      state_->figures_file = *directory / fmt::format("quality-slices-{}.json", *key);
    }
  }
  if (state_->setup.use_cache) state_->load();
}

SlicedScorer::~SlicedScorer() {
  if (state_ && state_->folder) {
    std::error_code ignored;
    fs::remove_all(*state_->folder, ignored);
  }
}

std::size_t SlicedScorer::slice_count() const { return state_->slices; }

// Looking up a copy not scored yet adds an empty entry, so there is always a map to refer to. The
// reference shows slices scored later, since std::map does not move its elements.
const std::map<std::size_t, SliceScore>& SlicedScorer::scored(QuantizationStrategy q, KvCacheType cache) const {
  return state_->copies[{q, cache}];
}

std::size_t SlicedScorer::kept_count(QuantizationStrategy q, KvCacheType cache) const {
  const auto found = state_->kept_counts.find({q, cache});
  return found == state_->kept_counts.end() ? 0 : found->second;
}

// Always runs the copy, even when the slice already has figures, and replaces them; a caller
// wanting to save the run looks in scored() first. A copy's failure is not remembered, unlike the
// source's, so calling again tries again.
core::Result<SliceScore> SlicedScorer::score(QuantizationStrategy q, const fs::path& copy, KvCacheType cache,
                                             std::size_t slice) {
  // Indices count from 0 and messages from 1: index 3 of 3 slices is reported as "slice 4 of 3".
  if (slice >= state_->slices) return core::fail(fmt::format("slice {} of {} does not exist", slice + 1, state_->slices));
  // Must come before run_of(), which needs the folder this creates, and before the comparison,
  // which needs the logits.
  if (auto written = state_->ensure_logits(slice); !written) return core::fail(written.error());
  const PerplexityRun run = state_->run_of(copy, slice, cache);
  auto scored = compare_slice(run);
  if (!scored) {
    return core::fail(scored.error().context(
        fmt::format("the {} copy's run over slice {} failed", copy_key_text(q, cache), slice + 1)));
  }
  state_->copies[{q, cache}][slice] = *scored;
  return *scored;
}

// Rewrites the file from `copies`, which includes the slices loaded at the start, so earlier
// figures that passed the checks are carried over. With the cache off it succeeds without writing.
core::Result<void> SlicedScorer::keep() const {
  if (!state_->setup.use_cache) return {};
  if (!state_->figures_file) return core::fail("no place to keep them: the cache directory, the model or the text could not be read");
  core::JsonValue copies = core::JsonValue::object();
  for (const auto& [key, slices] : state_->copies) {
    // scored() leaves empty entries for copies that were only asked about.
    if (slices.empty()) continue;
    core::JsonValue kept = core::JsonValue::object();
    for (const auto& [index, slice] : slices) kept[std::to_string(index)] = slice_json(slice);
    copies[copy_key_text(key.first, key.second)] = std::move(kept);
  }
  core::JsonValue value = core::JsonValue::object();
  value["slices"] = state_->slices;
  value["copies"] = std::move(copies);
  return platform::write_kept_json(*state_->figures_file, value);
}

}  // namespace quenrith::optimizer
