#include "optimizer/kernel_probe/probe_model.hpp"

#include <gtest/gtest.h>

#include "core/edition.hpp"
#include "model-ir/model_ir.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::optimizer {
namespace {

TEST(ProbeShape, TheFewestBlocksThatReachTheTarget) {
  const std::uint64_t one = ProbeShape{}.weight_count();
  ProbeShape two;
  two.blocks = 2;
  const std::uint64_t per_block = two.weight_count() - one;
  for (const std::uint64_t target : {std::uint64_t{0}, std::uint64_t{1} << 20, 2 * one, 2 * one + 1,
                                     std::uint64_t{64} << 20, std::uint64_t{512} << 20, std::uint64_t{3} << 30}) {
    SCOPED_TRACE(target);
    const ProbeShape shape = probe_shape(target);
    ASSERT_GE(shape.blocks, 1u);
    EXPECT_GE(2 * shape.weight_count(), target);
    if (shape.blocks > 1) EXPECT_LT(2 * (shape.weight_count() - per_block), target);
  }
}

// The file is a llama model its reader takes whole: the shape and every weight counted.
TEST(WriteProbeModel, AModelTheReaderTakesWithItsShape) {
  testing::TempDir dir;
  const ProbeShape shape{.blocks = 2, .width = 256, .heads = 4, .kv_heads = 2, .feed_forward = 512, .vocabulary = 259};
  const auto path = dir.path() / "probe.gguf";
  ASSERT_TRUE(write_probe_model(path, shape).has_value());
  const auto ir = model_ir::parse_model(path, core::kCurrentEdition);
  ASSERT_TRUE(ir.has_value()) << ir.error().chain_text();
  EXPECT_EQ(ir->param_count, shape.weight_count());
  EXPECT_EQ(core::block_count(*ir), 2u);
  EXPECT_EQ(ir->hidden_size, 256u);
  EXPECT_EQ(ir->attention_head_count, 4u);
  EXPECT_EQ(ir->attention_head_count_kv, 2u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WriteProbeModel, AFolderThatCannotBeWrittenIsTheError) {
  const auto written = write_probe_model("/nonexistent/folder/probe.gguf", ProbeShape{});
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().chain_text().find("/nonexistent/folder"), std::string::npos);
}

}  // namespace
}  // namespace quenrith::optimizer
