/*
 * Settles which text calibrates importance matrices and which one scores the copies, keeping the
 * two apart. quality_texts reads the evaluation text, then either pairs it with a given
 * calibration file whose bytes differ, or cuts it with calibration_cut and writes both parts below
 * the cache directory. The resulting QualityTexts carries paths and byte counts, which
 * texts_description turns into a sentence.
 */
#include "optimizer/measurement/quality/calibration_text.hpp"

#include <tuple>

#include <fmt/format.h>

#include "core/records.hpp"
#include "optimizer/measurement/quality/quality_scorer.hpp"
#include "optimizer/measurement/quality/text_slices.hpp"
#include "platform/file_read.hpp"
#include "platform/sha256.hpp"
#include "platform/state_files.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;

// Reads up to kMaxQualityTextBytes and adds the path to the error, since the callers pass it on
// unchanged.
core::Result<std::string> read_text(const fs::path& path) {
  auto bytes = platform::read_whole_file(path, kMaxQualityTextBytes);
  if (!bytes) return core::fail(bytes.error().context(fmt::format("read text file '{}'", core::display_path(path))));
  return bytes;
}

}  // namespace

// Returns the offset of the cut, with 0 meaning that the text cannot be shared out; quality_texts
// turns that into an error.
std::size_t calibration_cut(std::string_view text) {
  const std::size_t cut = cut_point(text, text.size() / kCalibrationShareDivisor);
  // Both parts must hold something: a cut at the very start or end shares nothing out.
  if (cut == 0 || cut + 1 >= text.size()) return 0;
  // The byte at the cut belongs to neither part. With 100 bytes and a cut at 9, calibration gets
  // bytes 0 to 8 and scoring gets the 90 from 10 on; a cut at 99 would leave scoring nothing.
  return cut;
}

std::string texts_description(const QualityTexts& texts) {
  // The same field tells the two cases apart that quality_texts filled in. In the cut case the two
  // counts add up to one less than the file's size.
  if (texts.calibration_given) {
    return fmt::format("importance matrices are computed on '{}'; copies are scored on the whole of '{}'",
                       core::display_path(*texts.calibration_given), core::display_path(texts.text));
  }
  return fmt::format("importance matrices are computed on the first {} bytes of '{}'; copies are scored on the "
                     "other {}",
                     texts.calibration_bytes, core::display_path(texts.text), texts.evaluation_bytes);
}

core::Result<QualityTexts> quality_texts(const std::optional<fs::path>& text, const std::optional<fs::path>& calibration,
                                         const core::Edition& edition) {
  auto named = quality_text(text, edition);
  if (!named) return core::fail(named.error());
  auto contents = read_text(*named);
  if (!contents) return core::fail(contents.error());
  QualityTexts texts;
  texts.text = *named;
  std::string evaluation;
  std::string calibration_part;
  if (calibration) {
    auto given = quality_text(*calibration, edition);
    if (!given) return core::fail(given.error());
    auto bytes = read_text(*given);
    if (!bytes) return core::fail(bytes.error());
    // Compares contents, not paths, so the same text under another name is caught as well.
    if (*bytes == *contents) {
      return core::fail(fmt::format("the calibration text '{}' holds the same bytes as the evaluation text '{}': a "
                                    "copy tuned on the text it is judged on would flatter itself",
                                    core::display_path(*given), core::display_path(*named)));
    }
    texts.calibration_given = *given;
    texts.calibration = *given;
    texts.calibration_bytes = bytes->size();
    // contents is moved from here on; the digest below still needs it, but only the cut branch
    // gets that far.
    evaluation = std::move(*contents);
  } else {
    const std::size_t cut = calibration_cut(*contents);
    if (cut == 0) {
      return core::fail(fmt::format("text file '{}' cannot be cut into a calibration part and a scored part: pass a "
                                    "calibration text of its own",
                                    core::display_path(*named)));
    }
    calibration_part = contents->substr(0, cut);
    evaluation = contents->substr(cut + 1);
  }
  if (calibration) {
    // With a calibration file given, both paths point at the caller's own files and nothing is
    // written to the cache.
    texts.evaluation = *named;
    texts.evaluation_bytes = evaluation.size();
    return texts;
  }
  const auto directory = platform::cache_directory();
  if (!directory) return core::fail("could not resolve the cache directory for the quality texts");
  const auto digest = platform::sha256_hex(*contents);
  if (!digest) return core::fail("could not digest the quality text");
  // The parts are named by the whole text's digest: two calls on one text share them, and a
  // rewrite replaces a part atomically with the same bytes.
  const fs::path folder = *directory / "texts" / digest->substr(0, 32);
  texts.evaluation = folder / "evaluation.txt";
  texts.evaluation_bytes = evaluation.size();
  texts.calibration = folder / "calibration.txt";
  texts.calibration_bytes = calibration_part.size();
  // The views point into the local strings, which outlive the loop. If the second write fails, the
  // first part stays on disk and the call returns the error.
  for (const auto& [file, part, what] : {std::tuple{texts.evaluation, std::string_view(evaluation), "scored"},
                                         std::tuple{texts.calibration, std::string_view(calibration_part), "calibration"}}) {
    if (auto written = platform::write_kept_file(file, part); !written) {
      return core::fail(written.error().context(fmt::format("write the {} part of the quality text", what)));
    }
  }
  return texts;
}

}  // namespace quenrith::optimizer
