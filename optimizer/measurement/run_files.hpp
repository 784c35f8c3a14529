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
};

// The files for `grid`'s quantisations, the copies made (or reused) as needed; drops from `grid`
// the configurations nothing can run. `reuse_copies` false makes every copy again. Partial copies
// of killed calls are removed first; the caller holds the model's lock (model_lock.hpp). Errors: no home for the copies, a copy that could not be
// made for a reason other than a missing llama-quantize, every quantisation finer than the
// source, or none left to measure.
core::Result<RunFiles> prepare_run_files(std::vector<core::RuntimeConfig>& grid, const core::ModelInfo& model,
                                         const core::HardwareProfile& hw, const SourceFacts& source,
                                         bool reuse_copies, const core::Edition& edition, core::LineSink& sink,
                                         std::vector<std::string>& notes);

// Refuses an output path that names the GGUF model itself (however spelled): writing the
// chosen copy there would replace the model.
core::Result<void> check_output_path(const std::filesystem::path& target, const core::ModelInfo& model);

// Writes the winner's file to `target` (a GGUF source only) and sets the report's output path.
// The file is written beside `target` under a temporary name and renamed into place once whole,
// so a failure leaves no truncated file. Without a file for the winner, llama-quantize makes it.
// Errors: "could not write the chosen model to '{target}'" over the cause ("no space left on
// device: ..." when the folder lacks room for it).
core::Result<void> write_chosen_file(MeasureReport& report, const RunFiles* files, const std::filesystem::path& target,
                                     const core::ModelInfo& model, const core::Edition& edition);

}  // namespace quenrith::optimizer
