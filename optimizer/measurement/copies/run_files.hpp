// RunFiles: the file each quantisation of a measurement runs, the source itself or a quantised
// copy made for it (quantized_copies.hpp), and writing the chosen one to the output path.
//
// A GGUF source is measured at every quantisation the grid names: quantisations more precise
// than the source are skipped (converting up invents nothing), an F16 source runs as it is, and
// every other quantisation runs a copy made with llama-quantize in the cache. An ONNX source
// runs as it is stored. Progress and skips go to `sink` and into `notes`. Blocks while
// llama-quantize runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "core/progress.hpp"
#include "core/records.hpp"
#include "optimizer/measurement/copies/copy_manifest.hpp"
#include "optimizer/measurement/copies/importance_matrix.hpp"
#include "optimizer/measurement/copies/quantized_copies.hpp"
#include "optimizer/measurement/quality/calibration_text.hpp"
#include "optimizer/measurement/measure_report.hpp"

namespace quenrith::optimizer {

// What the source file spends: its size, and its bits per weight when its parameters are known.
struct SourceFacts {
  std::uint64_t bytes = 0;
  std::optional<double> bits_per_weight;
};

// The source file's size, and its bits per weight when the parameter count is known.
SourceFacts source_facts(const core::ModelInfo& model);

// What runs for each quantisation: the source itself, or a copy.
struct RunFiles {
  std::map<core::QuantizationStrategy, std::filesystem::path> files;  // ready to run
  std::set<core::QuantizationStrategy> from_source;                   // ran the source file as it is
  // Copies not made yet, each with its expected size; made on demand (make_copy) so that a copy
  // nobody scores or times is never made.
  std::map<core::QuantizationStrategy, std::uint64_t> pending;
  // Copies known to hold every byte llama-quantize wrote: made in this call, or checked whole.
  std::set<core::QuantizationStrategy> checked_whole;
  std::optional<std::filesystem::path> copy_directory;
  std::uint64_t source_bytes = 0;
  // The importance matrix the matrix kinds are made with: its recipe once planned
  // (plan_importance_matrix), the matrix once made (on the first such copy), or why it cannot be.
  std::optional<MatrixRecipe> matrix_recipe;
  std::optional<CopyMatrix> matrix;
  std::optional<std::string> matrix_failure;
  double matrix_seconds = 0.0;  // llama-imatrix's run in this call
  // The matrix's key where one is planned: the name of every copy made with it.
  std::optional<std::string> matrix_key() const {
    return matrix_recipe ? std::optional(matrix_recipe->key) : std::nullopt;
  }
  bool needs_matrix() const;  // a pending copy is made with one
  // What llama-quantize spent on the copies made in this call: seconds, and GB of source read.
  double copy_seconds = 0.0;
  double copy_gb = 0.0;
};

// The files for `grid`'s quantisations, no copy made yet: the source where it runs as it is, the
// copies pending. Drops from `grid` what nothing can run (quantisations finer than the source;
// copies when llama-quantize is missing, with a note). Partial copies of killed calls are
// removed first; the caller holds the model's lock (model_lock.hpp). Errors: no home for the
// copies, every quantisation finer than the source, or none left to measure.
core::Result<RunFiles> plan_run_files(std::vector<core::RuntimeConfig>& grid, const core::ModelInfo& model,
                                      const core::HardwareProfile& hw, const SourceFacts& source,
                                      const core::Edition& edition, core::LineSink& sink,
                                      std::vector<std::string>& notes);

// Plans the importance matrix when a pending copy needs one, over the calibration part of `texts`
// (calibration_text.hpp) at `threads`. Where none can be planned (llama-imatrix missing, the text
// too short), the matrix kinds leave `grid` and the pending copies, with a note that says why.
void plan_importance_matrix(std::vector<core::RuntimeConfig>& grid, RunFiles& files, const core::ModelInfo& model,
                            const QualityTexts& texts, std::uint32_t threads, const core::Edition& edition,
                            core::LineSink& sink, std::vector<std::string>& notes);

// Makes (or reuses) the pending copy of `quantization` and moves it into `files.files`; nothing
// to do when it is there already. `reuse` false makes it again; a copy found is checked at
// `depth` (copy_manifest.hpp). A matrix kind's first copy makes (or reuses) the matrix first.
// Errors: the copy could not be made (quantized_copies.hpp), its matrix could not be
// (importance_matrix.hpp; every later matrix copy fails with the same reason), or `quantization`
// is neither pending nor made.
core::Result<std::filesystem::path> make_copy(RunFiles& files, core::QuantizationStrategy quantization,
                                              const core::ModelInfo& model, bool reuse, const core::Edition& edition,
                                              core::LineSink& sink, std::vector<std::string>& notes,
                                              CopyCheckDepth depth = CopyCheckDepth::Identity);

// plan_run_files, then every pending copy made; `reuse_copies` false makes every copy again.
// A matrix kind's matrix is planned over `texts` (absent: the package's texts, cut as
// calibration_text.hpp cuts them).
core::Result<RunFiles> prepare_run_files(std::vector<core::RuntimeConfig>& grid, const core::ModelInfo& model,
                                         const core::HardwareProfile& hw, const SourceFacts& source,
                                         bool reuse_copies, const core::Edition& edition, core::LineSink& sink,
                                         std::vector<std::string>& notes,
                                         CopyCheckDepth depth = CopyCheckDepth::Identity,
                                         const QualityTexts* texts = nullptr);

// Seconds llama-quantize took per GB of source on this machine, as the last call that made a copy
// kept it; absent when none did or the figure is implausible.
std::optional<double> kept_copy_seconds_per_gb();
void keep_copy_seconds_per_gb(double seconds_per_gb);

// Refuses an output path that names the GGUF model itself (however spelled): writing the
// chosen copy there would replace the model.
core::Result<void> check_output_path(const std::filesystem::path& target, const core::ModelInfo& model);

// Writes the winner's file to `target` (a GGUF source only) and sets the report's output path.
// The file is written beside `target` under a temporary name and renamed into place once whole,
// so a failure leaves no truncated file. Without a file for the winner, llama-quantize makes it.
// A copy from the cache not known whole (`files.checked_whole`) is checked whole first; one that
// has changed is removed, for the next call to make again. Errors: "could not write the chosen
// model to '{target}'" over the cause ("no space left on device: ..." when the folder lacks room
// for it; "the {kind} copy in the cache {problem}; it was removed: measure again to make it anew").
core::Result<void> write_chosen_file(MeasureReport& report, const RunFiles* files, const std::filesystem::path& target,
                                     const core::ModelInfo& model, const core::Edition& edition);

}  // namespace quenrith::optimizer
