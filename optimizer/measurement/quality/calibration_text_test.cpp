/*
 * Exercises calibration_cut on its own and quality_texts end to end, from text files written to a
 * temporary directory to the parts read back from disk. Three outcomes are covered: one text cut
 * in two, a separate calibration text beside a scored one, and refusals. The tests that call
 * quality_texts point HOME into their own temporary directory before the call, since the parts are
 * written to a cache.
 */
#include "optimizer/measurement/quality/calibration_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/edition.hpp"
#include "tests/kit/process_state.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::optimizer {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// The output depends on the count alone, so two calls with the same count give the same bytes. The
// numbers keep the words distinct, and every twelfth word ends in a newline, so a cut can meet
// either kind of white space.
std::string prose(std::size_t words) {
  std::string text;
  for (std::size_t i = 0; i < words; ++i) text += "word" + std::to_string(i) + (i % 12 == 11 ? "\n" : " ");
  return text;
}

TEST(CalibrationText, TheCutFallsOnWhiteSpaceAfterTheFirstFifth) {
  const std::string text = prose(500);
  const std::size_t cut = calibration_cut(text);
  // 0 means that no cut was found, so the checks on the character at the cut make sense only past
  // this point.
  ASSERT_GT(cut, 0u);
  EXPECT_GE(cut, text.size() / kCalibrationShareDivisor);
  EXPECT_TRUE(text[cut] == ' ' || text[cut] == '\n');
  // Texts with nowhere to cut, or nothing after the cut, are not shared out.
  EXPECT_EQ(calibration_cut(""), 0u);
  EXPECT_EQ(calibration_cut("unbroken"), 0u);
  // 27 bytes, so the first fifth ends at 27 / 5 = 5. The only space is at 1, before that, and does
  // not count. In the next text the space at 10 is the first one after 5, and the cut falls there.
  EXPECT_EQ(calibration_cut("a bcdefghijklmnopqrstuvwxyz"), 0u);
  EXPECT_EQ(calibration_cut("abcdefghij klmnopqrstuvwxyz"), 10u);
}

// The parts a job reads: what calibrates and what is scored share no byte, and together they are
// the text but for the one white space character cut at.
TEST(CalibrationText, TheCalibrationPartAndTheScoredPartAreDisjointAndCoverTheText) {
  TempDir temp;
  // Declared after the temporary directory and so destroyed before it: HOME is put back while the
  // directory it names still exists.
  ScopedEnv home("HOME", (temp.path() / "home").string());
  const std::string text = prose(800);
  const auto file = temp.write("domain.txt", text);
  const auto texts = quality_texts(file, std::nullopt, core::kCurrentEdition);
  ASSERT_TRUE(texts) << texts.error().chain_text();
  const std::string calibration = read_file(texts->calibration);
  const std::string scored = read_file(texts->evaluation);
  EXPECT_EQ(texts->text, file);
  EXPECT_FALSE(texts->calibration_given);
  EXPECT_EQ(calibration.size(), texts->calibration_bytes);
  EXPECT_EQ(scored.size(), texts->evaluation_bytes);
  // The 1 is the white space character at the cut, which belongs to neither part.
  EXPECT_EQ(calibration.size() + 1 + scored.size(), text.size());
  EXPECT_EQ(calibration + text[calibration.size()] + scored, text);
  EXPECT_EQ(text.find(scored), calibration.size() + 1);
  EXPECT_NE(texts->calibration, texts->evaluation);
  EXPECT_EQ(texts_description(*texts),
            "importance matrices are computed on the first " + std::to_string(calibration.size()) + " bytes of '" +
                file.string() + "'; copies are scored on the other " + std::to_string(scored.size()));
}

TEST(CalibrationText, AGivenCalibrationTextLeavesTheWholeTextToScoreAndMustDiffer) {
  TempDir temp;
  ScopedEnv home("HOME", (temp.path() / "home").string());
  const auto text = temp.write("eval.txt", prose(300));
  const auto own = temp.write("calib.txt", prose(100));
  const auto texts = quality_texts(text, own, core::kCurrentEdition);
  ASSERT_TRUE(texts) << texts.error().chain_text();
  EXPECT_EQ(texts->evaluation, text);
  EXPECT_EQ(texts->calibration, own);
  EXPECT_EQ(texts->evaluation_bytes, prose(300).size());
  EXPECT_EQ(texts_description(*texts), "importance matrices are computed on '" + own.string() +
                                           "'; copies are scored on the whole of '" + text.string() + "'");

  // Same content under another name: the refusal has to come from comparing bytes, as the paths
  // differ.
  const auto same = temp.write("copy-of-eval.txt", prose(300));
  const auto refused = quality_texts(text, same, core::kCurrentEdition);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain_text().find("holds the same bytes as the evaluation text"), std::string::npos);
}

TEST(CalibrationText, ATextThatCannotBeCutOrReadIsAClearError) {
  TempDir temp;
  ScopedEnv home("HOME", (temp.path() / "home").string());
  // 4000 bytes without white space: long enough to share out, yet with no place to cut.
  const auto unbroken = temp.write("unbroken.txt", std::string(4000, 'x'));
  const auto cut = quality_texts(unbroken, std::nullopt, core::kCurrentEdition);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().chain_text().find("cannot be cut into a calibration part and a scored part"),
            std::string::npos);
  const auto missing = quality_texts(temp.path() / "absent.txt", std::nullopt, core::kCurrentEdition);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().chain_text().find("cannot open text file"), std::string::npos);
}

}  // namespace
}  // namespace quenrith::optimizer
