/*
 * Checks which stored integers become figures and the exact wording of the notes on the others.
 * Each table row pairs a stored value and its bound with the expected figure and note, and starts
 * with an empty note list.
 */
#include "model-ir/figure_bounds.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quenrith::model_ir {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The bound itself is accepted and one past it refused. The most negative value is tested against
// the largest 64-bit bound, which no value can exceed, so only the sign check can refuse it.
TEST(BoundedFigure, KeepsWhatAModelCanHaveAndNotesTheRest) {
  const struct {
    const char* name;
    std::optional<StoredInteger> stored;
    std::uint64_t max;
    std::optional<std::uint64_t> figure;
    const char* note;  // nullptr: none
  } cases[] = {
      {"absent", std::nullopt, 10, std::nullopt, nullptr},
      {"zero", StoredInteger{"x.block_count", 0, false}, 10, 0, nullptr},
      {"at the bound", StoredInteger{"x.block_count", 10, false}, 10, 10, nullptr},
      {"one past the bound", StoredInteger{"x.block_count", 11, false}, 10, std::nullopt,
       "x.block_count is 11, more than any model has (at most 10): ignored"},
      {"the largest unsigned value", StoredInteger{"x.context_length", kU64Max, false}, kMaxContextLength,
       std::nullopt, "x.context_length is 18446744073709551615, more than any model has (at most 134217728): ignored"},
      {"a signed value below zero", StoredInteger{"x.block_count", static_cast<std::uint64_t>(-5), true}, 10,
       std::nullopt, "x.block_count is -5, below zero: ignored"},
      {"the most negative value", StoredInteger{"x.embedding_length", 1ull << 63, true}, kU64Max, std::nullopt,
       "x.embedding_length is -9223372036854775808, below zero: ignored"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> notes;
    EXPECT_EQ(bounded_figure(c.stored, c.max, notes), c.figure) << c.name;
    // Comparing the whole list also proves that an absent or accepted value adds no note, and that
    // a refused one adds exactly one.
    EXPECT_EQ(notes, c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{}) << c.name;
  }
}

TEST(InconsistentHeadsNote, NamesBothKeys) {
  EXPECT_EQ(inconsistent_heads_note("llama.attention.head_count_kv", 64, "llama.attention.head_count", 32),
            "llama.attention.head_count_kv is 64, more than the 32 of llama.attention.head_count: both head counts "
            "ignored");
}

}  // namespace
}  // namespace quenrith::model_ir
