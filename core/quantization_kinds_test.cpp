/*
 * Checks that the three mappings on quantisation kinds agree with one another and with the kinds'
 * texts, first over every entry of the text table, then for kinds picked by name.
 */
#include "core/quantization_kinds.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quenrith::core {
namespace {

using Q = QuantizationStrategy;

TEST(QuantizationKinds, EveryMatrixTwinIsMadeWithAMatrixAsItsPlainKind) {
  // The index is cast straight to a kind, so the table must hold one text per enumerator, counted
  // from zero.
  for (std::size_t i = 0; i < EnumTexts<Q>::texts.size(); ++i) {
    const auto q = static_cast<Q>(i);
    const std::string text(to_text(q));
    SCOPED_TRACE(text);
    EXPECT_EQ(enum_from_text<Q>(text), q);
    if (const auto twin = matrix_twin(q)) {
      EXPECT_FALSE(needs_importance_matrix(q));
      EXPECT_TRUE(needs_importance_matrix(*twin));
      EXPECT_EQ(plain_kind(*twin), q);
      EXPECT_EQ(to_text(*twin), text + "+imatrix");
    }
    // A kind whose text says "+imatrix" runs as its plain twin; no other kind runs as another.
    const bool says_matrix = text.ends_with("+imatrix");
    // Comparing two booleans tests both directions: a "+imatrix" kind left out of `plain_kind`
    // fails, and so does a plain kind mapped elsewhere.
    EXPECT_EQ(plain_kind(q) != q, says_matrix);
    if (says_matrix) {
      EXPECT_TRUE(needs_importance_matrix(q));
    }
  }
}

TEST(QuantizationKinds, TheIQuantsNeedAMatrixAndHaveNoPlainTwin) {
  for (Q q : {Q::IQ4_XS, Q::IQ4_NL, Q::IQ3_M}) {
    EXPECT_TRUE(needs_importance_matrix(q));
    EXPECT_EQ(plain_kind(q), q);
    EXPECT_FALSE(matrix_twin(q));
  }
  for (Q q : {Q::F16, Q::Q8_0, Q::Q6_K, Q::Q5_K_M, Q::Q4_K_M, Q::Q4_K_S, Q::Q4_0, Q::Q3_K_M}) {
    EXPECT_FALSE(needs_importance_matrix(q));
  }
}

}  // namespace
}  // namespace quenrith::core
