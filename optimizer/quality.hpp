// quality: how far each quantised copy of a GGUF model strays from the model itself, measured
// with llama-perplexity over a text.
//
// In order: the format (GGUF only) and the model file; the text (the caller's, else the one the
// package ships), cut into a calibration part and a scored part unless the caller gives a
// calibration text; the copies, made and cached exactly as `measure` makes them
// (measurement/run_files.hpp; quantisations finer than the source are skipped, and one the source
// is stored at needs no copy; the kinds made with an importance matrix compute it once over the
// calibration text), the context (the caller's, else 512 tokens, at most the model's own) and
// the chunks (the caller's, else 8). The scoring and the figures kept between calls are
// measurement/quality_scorer.hpp's: `measure` scores its copies the same way, so figures one
// job measured serve the other.
//
// Progress goes to `sink`. Errors: the format, the model file, no text, a text too short for the
// context, llama-perplexity or llama-quantize missing, a run that fails or prints no figures.
// Blocks while the tools run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/edition.hpp"
#include "core/enums.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "core/progress.hpp"
#include "optimizer/measurement/quality/quality_scorer.hpp"

namespace quenrith::optimizer {

struct QualityRequest {
  std::filesystem::path model_path;
  std::optional<std::string> format;  // absent: from the file's extension
  // Absent: the standard copies and two made with an importance matrix (kQualityReportQuantizations).
  std::optional<std::vector<core::QuantizationStrategy>> quantizations;
  std::optional<std::filesystem::path> text_path;  // absent: the package's own text
  // The text importance matrices are computed on; absent: the first fifth of the text, whose rest
  // is scored (measurement/quality/calibration_text.hpp).
  std::optional<std::filesystem::path> calibration_path;
  std::optional<std::uint32_t> context_length;
  std::optional<std::uint64_t> chunks;  // absent: kDefaultQualityChunks
  bool use_cache = true;
};

struct QualityRow {
  core::QuantizationStrategy quantization = core::QuantizationStrategy::Q8_0;
  // The copy's file: its bytes say what it costs beside its quality.
  std::filesystem::path file;
  std::uint64_t file_bytes = 0;
  KldStatistics statistics;
  bool from_cache = false;
};

struct QualityReport {
  std::filesystem::path model_path;
  std::filesystem::path text_path;
  std::string texts;  // which text calibrated the matrices and which scored the copies
  std::uint32_t context = kDefaultQualityContext;
  std::uint64_t chunks = 0;
  std::uint64_t scored_tokens = 0;
  Estimate source_perplexity;
  std::vector<QualityRow> rows;  // in the order asked for
  std::vector<std::string> notes;
};

core::Result<QualityReport> quality(const QualityRequest& request, const core::Edition& edition, core::LineSink& sink);

core::JsonValue to_json_value(const QualityReport& report);

}  // namespace quenrith::optimizer
