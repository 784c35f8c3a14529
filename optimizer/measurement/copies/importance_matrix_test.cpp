/*
 * Tests the choice of context as plain arithmetic, and the rest against a shell script that plays
 * llama-imatrix, so neither llama.cpp nor a real model is needed. The fixture points PATH at a
 * temporary directory holding the script, which appends its arguments to the file named by LOG.
 * Counting the lines of that log tells a real run from a reused matrix. FAIL and EMPTY, set for
 * the length of a block, make the script fail or write nothing.
 */
#include "optimizer/measurement/copies/importance_matrix.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "core/enums.hpp"
#include "optimizer/measurement/copies/quantized_copies.hpp"
#include "tests/kit/process_state.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// The cases sit on both sides of each limit: 6143 bytes are 1023 tokens, one short of two chunks
// of 512, and 383 bytes are 63, one short of two chunks of 32. The last case fixes that a model
// context of 8 is passed over.
TEST(ImportanceMatrix, TheContextIsThePowerOfTwoAtWhichTheTextHoldsTwoChunks) {
  struct Case {
    std::uint64_t bytes;
    std::optional<std::uint32_t> model_context;
    std::optional<std::uint32_t> context;
  };
  // Six bytes a token: 2 x 512 tokens need 6144 bytes.
  for (const Case& c : {Case{6144, std::nullopt, 512}, Case{6143, std::nullopt, 256}, Case{100000, 4096, 512},
                        Case{100000, 256, 256}, Case{100000, 300, 256}, Case{5066, std::nullopt, 256},
                        Case{384, std::nullopt, 32}, Case{383, std::nullopt, std::nullopt},
                        Case{0, std::nullopt, std::nullopt}, Case{100000, 8, 512}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(matrix_context(c.bytes, c.model_context), c.context);
  }
}

// A stand-in llama-imatrix: logs its arguments, and writes the matrix named by -o unless told to
// fail (FAIL) or to write nothing (EMPTY).
constexpr std::string_view kStandIn = R"sh(
[ "$1" = "--version" ] && { echo "version: 7 (abc1234)"; exit 0; }
echo "$@" >> "$LOG"
out=""; prev=""
for a in "$@"; do [ "$prev" = "-o" ] && out=$a; prev=$a; done
[ -n "$FAIL" ] && {
  echo "0.00.005.963 I compute_imatrix: tokenizing the input .." >&2
  echo "0.00.005.984 E compute_imatrix: you need at least 1024 tokens for a context of 512 tokens" >&2
  echo "0.00.005.984 E compute_imatrix: the data file you provided tokenizes to only 22 tokens" >&2
  exit 1
}
[ -n "$EMPTY" ] && exit 0
printf 'GGUF-matrix' > "$out"
)sh";

class MatrixTest : public ::testing::Test {
 protected:
  // FAIL and EMPTY start out unset, so that values in the environment of whoever runs the tests
  // cannot steer the script.
  MatrixTest()
      : path_("PATH", temp_.path().string()),
        log_("LOG", (temp_.path() / "calls.log").string()),
        fail_("FAIL", std::nullopt),
        empty_("EMPTY", std::nullopt) {
    temp_.write_script("llama-imatrix", kStandIn);
    model_ = temp_.write("model.gguf", "GGUF model bytes");
    // 8000 bytes count as 1333 tokens, enough for two chunks of 512, which is the context the
    // tests below expect.
    text_ = temp_.write("calibration.txt", std::string(8000, 'a'));
  }
  // The byte count is passed in, not read from the file, so a test can claim another length for
  // the same text.
  core::Result<MatrixRecipe> recipe() const { return matrix_recipe(model_, text_, 8000, std::nullopt, 2); }
  // Each run logs one line. The script answers --version before it logs, so making a recipe adds
  // nothing to the count.
  int calls() const {
    const std::string log = read_file(temp_.path() / "calls.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }

  // Must stay declared before the environment members: path_ and log_ are built from its path, and
  // members are destroyed in reverse order, so the environment goes back while the directory
  // object still exists.
  TempDir temp_;
  ScopedEnv path_, log_, fail_, empty_;
  fs::path model_, text_;
};

// The steps build on each other: each one starts from the matrix and the log the previous one
// left, so the expected counts depend on their order.
TEST_F(MatrixTest, ComputedOnceAndReusedWhileItIsTheFileWritten) {
  const auto made_recipe = recipe();
  ASSERT_TRUE(made_recipe) << made_recipe.error().chain_text();
  EXPECT_EQ(made_recipe->context, 512u);
  EXPECT_EQ(made_recipe->key.size(), 16u);
  const fs::path directory = temp_.path() / "copies";
  const auto first = importance_matrix(*made_recipe, directory, true);
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_FALSE(first->reused);
  EXPECT_EQ(first->path, directory / ("imatrix-" + made_recipe->key + ".gguf"));
  EXPECT_EQ(read_file(first->path), "GGUF-matrix");
  // Pins the whole command line, including the process id in the partial name and the -ngl 0 of a
  // run without placement.
  EXPECT_EQ(read_file(temp_.path() / "calls.log"),
            "-m " + model_.string() + " -f " + text_.string() + " -c 512 -t 2 -ngl 0 --no-ppl -o " +
                (directory / (".imatrix-" + made_recipe->key + ".")).string() + std::to_string(::getpid()) +
                ".partial\n");

  const auto again = importance_matrix(*made_recipe, directory, true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reused);
  // The flag alone could be wrong; a log still one line long shows that the tool did not run
  // again.
  EXPECT_EQ(calls(), 1);

  // A matrix that changed is not trusted: it is computed again, and the report says why.
  { std::FILE* f = std::fopen(first->path.c_str(), "ab"); std::fputs("x", f); std::fclose(f); }
  // The appended byte makes the file 12 bytes long where the manifest recorded 11, so the cheap
  // identity check is enough to reject it.
  const auto remade = importance_matrix(*made_recipe, directory, true);
  ASSERT_TRUE(remade) << remade.error().chain_text();
  EXPECT_FALSE(remade->reused);
  EXPECT_FALSE(remade->replaced_because.empty());
  EXPECT_EQ(calls(), 2);
  // Asked not to reuse, it is computed again.
  ASSERT_TRUE(importance_matrix(*made_recipe, directory, false));
  EXPECT_EQ(calls(), 3);

  // Across servers the source's layers run there, under the same key.
  MatrixRecipe across = *made_recipe;
  // Only the placement changes and the key is copied along, so the run targets the same file;
  // reuse has to be refused for the tool to run at all.
  across.placement_args = {"--rpc", "10.0.0.2:50052", "-ngl", "13"};
  ASSERT_TRUE(importance_matrix(across, directory, false));
  const std::string log = read_file(temp_.path() / "calls.log");
  // The search starts before the log's closing newline and so finds the one that ends the previous
  // line; the last line begins just after it.
  const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_TRUE(last.starts_with("-m " + model_.string() + " -f " + text_.string() +
                               " -c 512 -t 2 --rpc 10.0.0.2:50052 -ngl 13 --no-ppl -o "))
      << last;
}

// Each variant changes one input. The two texts have the same length, so only their contents can
// tell the keys apart.
TEST_F(MatrixTest, TheKeyFollowsTheModelTheTextAndTheContext) {
  const auto base = recipe();
  ASSERT_TRUE(base);
  const auto other_text = temp_.write("other.txt", std::string(8000, 'b'));
  const auto by_text = matrix_recipe(model_, other_text, 8000, std::nullopt, 2);
  // A model context of 256 caps the chunk size at 256 instead of 512 while both digests stay the
  // same.
  const auto by_context = matrix_recipe(model_, text_, 8000, 256, 2);
  const auto other_model = temp_.write("other.gguf", "GGUF other model");
  const auto by_model = matrix_recipe(other_model, text_, 8000, std::nullopt, 2);
  ASSERT_TRUE(by_text && by_context && by_model);
  EXPECT_NE(base->key, by_text->key);
  EXPECT_NE(base->key, by_context->key);
  EXPECT_NE(base->key, by_model->key);
  // The same inputs must give the same key on a second call, or no matrix would ever be found
  // again.
  EXPECT_EQ(base->key, recipe()->key);
  // The copies made with it carry its key; a plain copy keeps its plain name.
  const fs::path d = temp_.path();
  // The first two kinds need a matrix and take the key into their names; the third is handed the
  // key as well and ignores it.
  EXPECT_EQ(copy_path(d, core::QuantizationStrategy::Q4_K_M_imatrix, base->key), d / ("q4_k_m-imatrix-" + base->key + ".gguf"));
  EXPECT_EQ(copy_path(d, core::QuantizationStrategy::IQ4_XS, base->key), d / ("iq4_xs-imatrix-" + base->key + ".gguf"));
  EXPECT_EQ(copy_path(d, core::QuantizationStrategy::Q4_K_M, base->key), d / "q4_k_m.gguf");
}

TEST_F(MatrixTest, AToolThatFailsOrWritesNothingIsAClearErrorAndLeavesNoFile) {
  const auto made_recipe = recipe();
  ASSERT_TRUE(made_recipe);
  const fs::path directory = temp_.path() / "copies";
  {
    ScopedEnv fail("FAIL", "1");
    const auto failed = importance_matrix(*made_recipe, directory, true);
    ASSERT_FALSE(failed);
    // The script prints three lines, but the error keeps the two marked E, joined by a semicolon,
    // and drops the one marked I.
    EXPECT_EQ(failed.error().chain_text(),
              "llama-imatrix exited with code 1: 0.00.005.984 E compute_imatrix: you need at least 1024 tokens for a "
              "context of 512 tokens; 0.00.005.984 E compute_imatrix: the data file you provided tokenizes to only 22 "
              "tokens");
  }
  {
    // The script now exits with 0 and creates no file, so only the check of the output's size can
    // notice.
    ScopedEnv empty("EMPTY", "1");
    const auto nothing = importance_matrix(*made_recipe, directory, true);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().chain_text(), "llama-imatrix exited without writing a matrix");
  }
  // Both failed runs created the directory, yet neither a partial file nor a manifest may remain
  // in it.
  EXPECT_TRUE(fs::is_empty(directory));
}

TEST_F(MatrixTest, NoRecipeWithoutTheToolOrWithATextTooShort) {
  // 300 bytes count as 50 tokens, and the smallest context needs 64.
  const auto short_text = matrix_recipe(model_, text_, 300, std::nullopt, 2);
  ASSERT_FALSE(short_text);
  EXPECT_EQ(short_text.error().chain_text(),
            "the calibration text '" + text_.string() + "' is too short for an importance matrix: 300 bytes");
  // The tool is looked up anew for each recipe, so changing PATH after the fixture is built is
  // enough to hide it.
  ScopedEnv nowhere("PATH", (temp_.path() / "empty").string());
  const auto missing = recipe();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain_text(),
            "llama-imatrix not found \u2014 install llama.cpp to make copies with an importance matrix");
}

}  // namespace
}  // namespace quenrith::optimizer
