#include "optimizer/measurement/quality/copy_quality.hpp"

#include <gtest/gtest.h>

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;

// Figures are kept under these names: every kind, with either cache, reads back as itself, the
// kinds whose own names hold a '+' ("Q4_K_M+imatrix") among them.
TEST(CopyKey, EveryKindAndCacheReadsBackFromItsName) {
  for (std::size_t i = 0; i < core::EnumTexts<QuantizationStrategy>::texts.size(); ++i) {
    const auto q = static_cast<QuantizationStrategy>(i);
    for (KvCacheType cache : {KvCacheType::F16, KvCacheType::Q8_0}) {
      const std::string name = copy_key_text(q, cache);
      SCOPED_TRACE(name);
      EXPECT_EQ(copy_key_from_text(name), std::pair(q, cache));
    }
  }
  EXPECT_EQ(copy_key_text(QuantizationStrategy::Q4_K_M_imatrix, KvCacheType::Q8_0), "Q4_K_M+imatrix+q8_0 cache");
  for (std::string_view odd : {"Q4_K_M+f16 cache", "Q4_K_M+", "+q8_0 cache", "Q4_K_M+imatrix+", "Q9_9", ""}) {
    SCOPED_TRACE(odd);
    EXPECT_FALSE(copy_key_from_text(odd));
  }
}

}  // namespace
}  // namespace quenrith::optimizer
