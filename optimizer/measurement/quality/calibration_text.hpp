// Which text tunes an importance matrix and which text judges the copies, kept apart: a copy
// whose matrix was computed on the very text it is scored on would flatter itself.
//
// Without a calibration text of the caller's, the evaluation text (the caller's, else the one the
// package ships) is cut in two at white space: its first fifth calibrates, the rest is scored.
// The cut is made whether or not a matrix copy is asked for, so that the figures of every copy,
// made with a matrix or not, are scored on one text and stay comparable between calls. With a
// calibration text of the caller's, the whole evaluation text is scored; the two must differ.
// The parts are written under the cache (texts/{digest of the text}/), where llama-perplexity
// and llama-imatrix read them. Blocks while the files are read and written; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/edition.hpp"
#include "core/error.hpp"

namespace quenrith::optimizer {

// The share of the evaluation text that calibrates when the caller gives no calibration text.
inline constexpr std::size_t kCalibrationShareDivisor = 5;

// Where `text` is cut: the calibration part is text[0, cut), the scored part what follows the
// white space at `cut`. 0 for a text too short to cut (no white space after its first fifth).
std::size_t calibration_cut(std::string_view text);

struct QualityTexts {
  std::filesystem::path text;               // the evaluation text as named
  std::optional<std::filesystem::path> calibration_given;  // the caller's calibration text
  std::filesystem::path evaluation;         // what llama-perplexity scores
  std::filesystem::path calibration;        // what llama-imatrix reads
  std::uint64_t evaluation_bytes = 0;
  std::uint64_t calibration_bytes = 0;
};

// How the texts were shared out, for reports: "importance matrices are computed on the first
// 5,066 bytes of 'quality_text.txt'; copies are scored on the other 20,268".
std::string texts_description(const QualityTexts& texts);

// The texts for a job: `text` (absent: the package's) cut as above, or scored whole beside
// `calibration`. Errors: those of quality_text (quality_scorer.hpp) for either file; a text with
// no white space to cut at ("text file '{path}' cannot be cut into a calibration part and a
// scored part: pass a calibration text of its own"); a calibration text with the same bytes as
// the evaluation text; no cache directory, or a part that cannot be written.
core::Result<QualityTexts> quality_texts(const std::optional<std::filesystem::path>& text,
                                         const std::optional<std::filesystem::path>& calibration,
                                         const core::Edition& edition);

}  // namespace quenrith::optimizer
