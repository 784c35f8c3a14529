/*
 * Decides which file each quantisation of the grid runs from, makes the missing ones with
 * llama-quantize, and writes the winner's file to the output path. Planning sorts the kinds into
 * ready files and pending copies inside one RunFiles; the matrix step then adds a recipe or drops
 * the kinds that need one, and make_copy moves one kind at a time from pending to ready.
 * prepare_run_files runs those steps in that order. write_chosen_file reads the same RunFiles
 * afterwards, and uses its record of what is the source and what was checked whole to decide
 * whether a file must be read again before it goes out.
 */
#include "optimizer/measurement/copies/run_files.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/quantization_kinds.hpp"
#include "core/text_format.hpp"
#include "core/weights.hpp"
#include "export/requantize.hpp"
#include "optimizer/measurement/copies/copy_manifest.hpp"
#include "optimizer/measurement/copies/quantized_copies.hpp"
#include "optimizer/result_cache.hpp"
#include "platform/file_read.hpp"
#include "platform/disk_space.hpp"
#include "platform/file_write.hpp"
#include "platform/path_lookup.hpp"
#include "platform/state_files.hpp"
#include "core/plausible_figures.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::QuantizationStrategy;

}  // namespace

// A source that cannot be opened is no error here: its size stays 0, and the later steps have to
// cope with that. make_copy, for one, keeps no copy rate for a source of size 0.
SourceFacts source_facts(const core::ModelInfo& model) {
  SourceFacts source;
  if (auto file = platform::open_for_reading(model.path)) source.bytes = file->size;
  source.bits_per_weight = source_bits_per_weight(source.bytes, model.ir.param_count);
  return source;
}

core::Result<RunFiles> plan_run_files(std::vector<core::RuntimeConfig>& grid, const core::ModelInfo& model,
                                      const core::HardwareProfile& hw, const SourceFacts& source,
                                      const core::Edition& edition, core::LineSink& sink,
                                      std::vector<std::string>& notes) {
  RunFiles files;
  files.source_bytes = source.bytes;
  if (model.format != core::ModelFormat::GGUF) {
    // An ONNX model runs as it is stored; its adapters take no quantisation of their own.
    std::erase_if(grid, [](const core::RuntimeConfig& c) { return c.quantization != QuantizationStrategy::F16; });
    // Only F16 rows are left at this point, so however many rows the grid holds, they share one
    // entry that points at the model itself.
    for (const core::RuntimeConfig& c : grid) files.files[c.quantization] = model.path;
    files.from_source.insert(QuantizationStrategy::F16);
    return files;
  }
  // Many rows of the grid can share a quantisation; the set has each kind judged, and each skip
  // noted, once.
  std::set<QuantizationStrategy> wanted;
  for (const core::RuntimeConfig& c : grid) wanted.insert(c.quantization);
  // When the bits per weight are unknown nothing counts as finer, so no kind is skipped for its
  // precision.
  const auto finer = [&](QuantizationStrategy q) {
    return source.bits_per_weight && finer_than_source(q, *source.bits_per_weight);
  };
  // A missing tool is not an error yet: a source that runs as it is needs no llama-quantize.
  const bool quantizer = platform::find_in_path("llama-quantize").has_value();
  // The order of the tests matters: a finer kind is skipped even when the tool is there, and a
  // kind the source is already stored in needs no tool. What remains becomes a pending copy with
  // an expected size: 8,000,000,000 parameters at 4.5 bits give 4.5 GB. Without a parameter count
  // the source is taken to spend two bytes a weight, so a 16 GB file counts as 8,000,000,000
  // parameters.
  for (QuantizationStrategy q : wanted) {
    if (finer(q)) {
      const std::string note = fmt::format("{} skipped: more precise than the source ({} bits per weight)",
                                           core::to_text(q), core::format_fixed(*source.bits_per_weight, 1));
      sink.line(edition.log_prefix() + note);
      notes.push_back(note);
    } else if (source.bits_per_weight && stored_as(q, *source.bits_per_weight)) {
      files.files[q] = model.path;
      files.from_source.insert(q);
    } else if (!quantizer) {
      const std::string note = fmt::format(
          "llama-quantize not found \u2014 install llama.cpp to measure quantisations; {} not measured",
          core::to_text(q));
      sink.line(edition.log_prefix() + note);
      notes.push_back(note);
    } else {
      // Expected size: the weights at this quantisation; the margin covers the rest.
      files.pending[q] = core::saturating_u64(static_cast<double>(model.ir.param_count.value_or(source.bytes / 2)) *
                                              core::stored_bits_per_weight(q) / 8.0);
    }
  }
  // The cache directory is resolved only when a copy is due, so a source that runs as it is does
  // not fail for want of one.
  if (!files.pending.empty()) {
    const auto key = cache_key(hw, model.path);
    files.copy_directory = key ? quantized_copy_directory(*key) : std::nullopt;
    if (!files.copy_directory) return core::fail("could not resolve the cache directory for quantised copies");
    // Done while planning, before this call has begun a copy of its own in that directory.
    for (const fs::path& orphan : remove_orphan_partials(*files.copy_directory)) {
      sink.line(fmt::format("{}Removed {}, left by a call that was killed while it made a copy", edition.log_prefix(),
                            core::display_path(orphan)));
    }
  }
  // From here on each row left in the grid has either a ready file or a pending copy, so make_copy
  // can answer for every kind the grid still names.
  std::erase_if(grid, [&](const core::RuntimeConfig& c) {
    return !files.files.contains(c.quantization) && !files.pending.contains(c.quantization);
  });
  const bool all_finer = std::all_of(wanted.begin(), wanted.end(), finer);
  if (grid.empty() && all_finer) {
    return core::fail(fmt::format(
        "every quantisation the runtimes offer is more precise than the source ({} bits per weight), so none is "
        "measured",
        core::format_fixed(*source.bits_per_weight, 2)));
  }
  // Here at least one kind was no finer than the source, and such a kind leaves the grid only when
  // llama-quantize was not found.
  if (grid.empty()) {
    return core::fail(
        "no quantisation of this model can be measured: llama-quantize is needed to make the copies "
        "(install llama.cpp)");
  }
  return files;
}

// Looks at the pending copies alone, so the answer turns false once the matrix kinds are made or
// dropped.
bool RunFiles::needs_matrix() const {
  return std::any_of(pending.begin(), pending.end(),
                     [](const auto& entry) { return core::needs_importance_matrix(entry.first); });
}

// Belongs between planning and the first make_copy of a matrix kind, which fails without a recipe.
// Calling it again once a recipe is set changes nothing.
void plan_importance_matrix(std::vector<core::RuntimeConfig>& grid, RunFiles& files, const core::ModelInfo& model,
                            const QualityTexts& texts, std::uint32_t threads, const core::Edition& edition,
                            core::LineSink& sink, std::vector<std::string>& notes) {
  if (!files.needs_matrix() || files.matrix_recipe) return;
  auto recipe = matrix_recipe(model.path, texts.calibration, texts.calibration_bytes, model.ir.context_length, threads);
  if (recipe) {
    files.matrix_recipe = std::move(*recipe);
    return;
  }
  const std::string note = fmt::format("no copy is made with an importance matrix: {}", recipe.error().chain_text());
  sink.line(edition.log_prefix() + note);
  notes.push_back(note);
  // Both lists must lose the matrix kinds together: left in the grid alone, a kind would have no
  // file to run; left pending alone, a copy would be made that no row uses.
  std::erase_if(files.pending, [](const auto& entry) { return core::needs_importance_matrix(entry.first); });
  std::erase_if(grid, [](const core::RuntimeConfig& c) { return core::needs_importance_matrix(c.quantization); });
}

namespace {

// The matrix of the matrix kinds, made on the first copy that needs it; a failure is kept, so
// the tool runs at most once a call.
core::Result<CopyMatrix> ensure_matrix(RunFiles& files, bool reuse, const core::Edition& edition, core::LineSink& sink,
                                       std::vector<std::string>& notes) {
  // An earlier answer, good or bad, is repeated before anything else is looked at, so several
  // matrix kinds share one matrix.
  if (files.matrix) return *files.matrix;
  if (files.matrix_failure) return core::fail(*files.matrix_failure);
  if (!files.matrix_recipe || !files.copy_directory) return core::fail("no importance matrix is planned for this model");
  const MatrixRecipe& recipe = *files.matrix_recipe;
  auto made = importance_matrix(recipe, *files.copy_directory, reuse);
  if (!made) {
    // The whole chain of causes is kept as text, so each later matrix copy reports the real reason
    // and not just that an earlier attempt failed.
    files.matrix_failure = made.error().context("could not compute the importance matrix").chain_text();
    return core::fail(*files.matrix_failure);
  }
  if (!made->replaced_because.empty()) {
    const std::string note =
        fmt::format("the cached importance matrix {}; it was removed and computed again", made->replaced_because);
    sink.line(edition.log_prefix() + note);
    notes.push_back(note);
  }
  sink.line(fmt::format("{}Importance matrix {} ({} s)", edition.log_prefix(),
                        made->reused ? "reused from the cache"
                                     : fmt::format("computed with {} over {} at {} tokens a chunk", kImatrixTool,
                                                   core::display_path(recipe.calibration), recipe.context),
                        core::format_fixed(made->seconds, 1)));
  files.matrix_seconds += made->seconds;
  // The key travels with the path because copies are named by the key of the matrix they were made
  // with.
  files.matrix = CopyMatrix{made->path, recipe.key};
  return *files.matrix;
}

}  // namespace

// A kind moves from pending to ready only at the very end. A failed copy therefore stays pending
// and may be asked for again, though a failed matrix keeps failing with its first reason.
core::Result<fs::path> make_copy(RunFiles& files, QuantizationStrategy q, const core::ModelInfo& model, bool reuse,
                                 const core::Edition& edition, core::LineSink& sink, std::vector<std::string>& notes,
                                 CopyCheckDepth depth) {
  // Holds for `reuse` false too: a copy already made in this call, or the source itself, is handed
  // back and not made again.
  if (const auto made = files.files.find(q); made != files.files.end()) return made->second;
  const auto pending = files.pending.find(q);
  if (pending == files.pending.end() || !files.copy_directory) {
    return core::fail(fmt::format("no {} copy of this model is planned", core::to_text(q)));
  }
  std::optional<CopyMatrix> matrix;
  if (core::needs_importance_matrix(q)) {
    // A copy made before with this matrix needs no matrix run: only its key names it.
    if (const auto key = files.matrix_key(); key && reuse && !files.matrix &&
                                             trusted_copy_in(*files.copy_directory, q, key)) {
      // A key exists only where a recipe is planned, so the recipe can be dereferenced here.
      // files.matrix stays unset, and a later matrix kind without a cached copy still goes through
      // ensure_matrix.
      matrix = CopyMatrix{matrix_file(*files.copy_directory, *files.matrix_recipe), *key};
    } else {
      auto made = ensure_matrix(files, reuse, edition, sink, notes);
      if (!made) return core::fail(made.error().context(fmt::format("could not make the {} copy", core::to_text(q))));
      matrix = *made;
    }
  }
  // The clock starts after the matrix step, so a long matrix run does not inflate the copy rate
  // kept below.
  const auto started = Clock::now();
  auto copy = quantized_copy(model.path, q, *files.copy_directory, pending->second, edition, reuse, depth, matrix);
  if (!copy) return core::fail(copy.error().context(fmt::format("could not make the {} copy", core::to_text(q))));
  if (!copy->replaced_because.empty()) {
    const std::string note = fmt::format("the cached {} copy {}; it was removed and made again", core::to_text(q),
                                         copy->replaced_because);
    sink.line(edition.log_prefix() + note);
    notes.push_back(note);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  sink.line(fmt::format("{}{} copy {} ({} s)", edition.log_prefix(), core::to_text(q),
                        copy->reused ? "reused from the cache" : "made with llama-quantize",
                        core::format_fixed(seconds, 1)));
  // Reused copies would drag the rate towards zero, and a source of unknown size would divide by
  // it. The rate is total seconds over total GB of source read: a 14 GB source copied in 70 s and
  // then in 42 s keeps 5 s per GB after the first copy and 112 / 28 = 4 after the second.
  if (!copy->reused && files.source_bytes > 0) {
    // Kinds differ (the K-quants search their scales, Q8_0 hardly does): the call's mean is kept.
    files.copy_seconds += seconds;
    files.copy_gb += static_cast<double>(files.source_bytes) / 1e9;
    keep_copy_seconds_per_gb(files.copy_seconds / files.copy_gb);
  }
  // The expected size was read through this iterator above; erasing ends its use.
  files.pending.erase(pending);
  files.files[q] = copy->path;
  // Spares write_chosen_file a second full read of the same copy.
  if (copy->checked_whole) files.checked_whole.insert(q);
  return copy->path;
}

core::Result<RunFiles> prepare_run_files(std::vector<core::RuntimeConfig>& grid, const core::ModelInfo& model,
                                         const core::HardwareProfile& hw, const SourceFacts& source,
                                         bool reuse_copies, const core::Edition& edition, core::LineSink& sink,
                                         std::vector<std::string>& notes, CopyCheckDepth depth,
                                         const QualityTexts* texts) {
  auto files = plan_run_files(grid, model, hw, source, edition, sink, notes);
  if (!files) return files;
  if (files->needs_matrix()) {
    // Holds the package's texts when the caller gave none. `texts` then points into it, which is
    // valid only inside this block, so the matrix has to be planned here.
    std::optional<QualityTexts> own;
    if (texts == nullptr) {
      auto made = quality_texts(std::nullopt, std::nullopt, edition);
      if (!made) return core::fail(made.error());
      own = std::move(*made);
      texts = &*own;
    }
    // A profile that reports no cores still asks for one thread.
    plan_importance_matrix(grid, *files, model, *texts, std::max<std::uint32_t>(hw.cpu.core_count, 1), edition, sink,
                           notes);
    // Planning fails on an empty grid, so a grid empty here was emptied by the matrix step, whose
    // last act was to add the note that says why.
    if (grid.empty()) return core::fail(notes.back());
  }
  // The kinds are listed first because make_copy erases from files->pending, which would
  // invalidate an iterator walking that map.
  const std::vector<QuantizationStrategy> pending = [&] {
    std::vector<QuantizationStrategy> kinds;
    for (const auto& [q, bytes] : files->pending) kinds.push_back(q);
    return kinds;
  }();
  for (QuantizationStrategy q : pending) {
    // The first copy that fails ends the call, even when others could still be made.
    if (auto made = make_copy(*files, q, model, reuse_copies, edition, sink, notes, depth); !made) {
      return core::fail(made.error());
    }
  }
  return files;
}

namespace {

constexpr std::string_view kCopyRateFile = "copy-rate.json";

}  // namespace

// No directory, no readable file, the wrong shape and an implausible figure all come back as
// absent, so a caller has one case to handle.
std::optional<double> kept_copy_seconds_per_gb() {
  const auto directory = platform::cache_directory();
  if (!directory) return std::nullopt;
  const auto json = platform::read_kept_json(*directory / kCopyRateFile, 4096);
  if (!json || !json->is_object()) return std::nullopt;
  const auto figure = json->find("seconds_per_gb");
  if (figure == json->end() || !figure->is_number()) return std::nullopt;
  const double value = figure->get<double>();
  if (!core::plausible(core::Figure::Seconds, value) || value <= 0.0) return std::nullopt;
  return value;
}

// Replaces the figure kept before. make_copy calls this after each copy it times, so the last
// write carries the mean over the whole call.
void keep_copy_seconds_per_gb(double seconds_per_gb) {
  const auto directory = platform::cache_directory();
  if (!directory || !core::plausible(core::Figure::Seconds, seconds_per_gb)) return;
  core::JsonValue value = core::JsonValue::object();
  value["seconds_per_gb"] = seconds_per_gb;
  // A figure that cannot be kept only makes the next forecast start from a first estimate.
  (void)platform::write_kept_json(*directory / kCopyRateFile, value);
}

namespace {

// Room for `bytes` more in `target`'s folder; an error naming the shortfall when there is not.
core::Result<void> room_for(const fs::path& target, std::uint64_t bytes) {
  // A bare name such as "model.gguf" has no parent path; its folder is the working directory.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const auto free = platform::free_bytes(folder);
  // Where the free space cannot be read the check passes, and the write itself is left to fail.
  if (free && *free < bytes) {
    // Free space is rounded down and the need rounded up, so the message cannot show two equal
    // figures: 2,900,000 bytes free against 4,500,000 needed reads as 2 MB free, about 5 MB
    // needed.
    return core::fail(fmt::format("no space left on device: {} MB free in '{}', about {} MB needed",
                                  *free / 1'000'000, core::display_path(folder), (bytes + 999'999) / 1'000'000));
  }
  return {};
}

// A copy from the cache goes out as the answer only as llama-quantize wrote it, every byte: one
// that changed since is removed.
core::Result<void> whole_as_written(const RunFiles& files, QuantizationStrategy q) {
  // The source must leave here before the check below, which removes a file that fails it: that
  // would be the user's own model.
  if (files.from_source.contains(q) || files.checked_whole.contains(q)) return {};
  const fs::path& copy = files.files.at(q);
  const CopyCheck check = check_copy(copy, CopyCheckDepth::Whole);
  if (check.state == CopyState::Trusted) return {};
  // `files` is const here, so its entry for this kind goes on naming the removed path.
  remove_copy(copy);
  return core::fail(fmt::format("the {} copy in the cache {}; it was removed: measure again to make it anew",
                                core::to_text(q), check.state == CopyState::Missing ? "is gone" : check.problem));
}

// llama-quantize writes a file of its own beside `target`, renamed over it only once whole.
core::Result<void> quantize_into(const core::ModelInfo& model, const fs::path& target, QuantizationStrategy q,
                                 const core::Edition& edition) {
  // With no parameter count the expected size is 0, and the room check below then passes whatever
  // is free.
  const std::uint64_t expected = core::saturating_u64(static_cast<double>(model.ir.param_count.value_or(0)) *
                                                      core::stored_bits_per_weight(q) / 8.0);
  if (auto room = room_for(target, expected); !room) return room;
  // Beside the target means in the same folder, so the rename below stays within one file system.
  auto temporary = platform::reserve_temporary_beside(target);
  if (!temporary) return core::fail(temporary.error());
  auto made = exporter::quantize_gguf(model.path, *temporary, q, edition, platform::Output::Capture);
  std::error_code failure;
  if (made) fs::rename(*temporary, target, failure);
  // A failed run and a failed rename share the cleanup. An error from the removal is dropped so
  // that the first cause is the one reported.
  if (!made || failure) {
    std::error_code ignored;
    fs::remove(*temporary, ignored);
    if (!made) return made;
    return core::fail(core::Error(failure.message()).context(fmt::format("rename into '{}'", core::display_path(target))));
  }
  return {};
}

}  // namespace

// Other formats pass because write_chosen_file writes nothing for them.
core::Result<void> check_output_path(const fs::path& target, const core::ModelInfo& model) {
  if (model.format == core::ModelFormat::GGUF && platform::same_file(target, model.path)) {
    return core::fail(fmt::format("the output path '{}' is the input model itself; name another file",
                                  core::display_path(target)));
  }
  return {};
}

core::Result<void> write_chosen_file(MeasureReport& report, const RunFiles* files, const fs::path& target,
                                     const core::ModelInfo& model, const core::Edition& edition) {
  // Cleared first and set only after a successful write, so a report never names a file that this
  // call did not write.
  report.output_path.reset();
  if (model.format != core::ModelFormat::GGUF) return {};
  if (auto checked = check_output_path(target, model); !checked) return checked;
  const QuantizationStrategy q = report.best.config.quantization;
  core::Result<void> written;
  // Without a RunFiles, or without an entry for the winner, the copy is made straight at the
  // target and does not pass through the cache.
  if (files != nullptr && files->files.contains(q)) {
    const fs::path& chosen = files->files.at(q);
    written = whole_as_written(*files, q);
    std::error_code failure;
    // Each step runs only if the one before held: the check may just have removed the copy, and
    // its size would then mean nothing.
    const std::uint64_t bytes = written ? fs::file_size(chosen, failure) : 0;
    // If the size cannot be read, the room check is skipped and the copy itself reports what is
    // wrong with the file.
    if (written && !failure) written = room_for(target, bytes);
    if (written) written = platform::copy_atomically(chosen, target);
  } else {
    written = quantize_into(model, target, q, edition);
  }
  if (!written) {
    return core::fail(written.error().context(fmt::format("could not write the chosen model to '{}'",
                                                          core::display_path(target))));
  }
  report.output_path = target;
  return {};
}

}  // namespace quenrith::optimizer
