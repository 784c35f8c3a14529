/*
 * Checks the synthetic probe models first as arithmetic, then as files on disk. The sizing test
 * asks for shapes at several byte targets and weighs their tensor lists without writing anything.
 * The writing tests pass a shape through the writer and the model reader, then compare what comes
 * back with the list the shape itself gives, so that list is the reference for names, types, bytes
 * and order. The last test covers the two ways a write is refused.
 */
#include "optimizer/kernel_probe/probe_model.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/edition.hpp"
#include "core/text_format.hpp"
#include "model-ir/model_ir.hpp"
#include "optimizer/prediction/kernel_figures.hpp"
#include "optimizer/prediction/quantized_size.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;

// Shared by the sizing and the writing loops. Q4_K_M gives different tensors different types, so
// types are compared tensor by tensor.
constexpr QuantizationStrategy kProbed[] = {QuantizationStrategy::F16, QuantizationStrategy::Q8_0,
                                            QuantizationStrategy::Q4_0, QuantizationStrategy::Q4_K_M};

TEST(ProbeShape, TheFewestBlocksWhoseFileReachesTheTarget) {
  for (const QuantizationStrategy q : kProbed) {
    for (const std::uint64_t target : {std::uint64_t{0}, std::uint64_t{1} << 20, std::uint64_t{64} << 20,
                                       std::uint64_t{192} << 20, std::uint64_t{1} << 30}) {
      SCOPED_TRACE(fmt::format("{} {}", core::to_text(q), target));
      ProbeShape shape = probe_shape(target, q);
      // Even a target of 0 bytes, which no blocks at all would meet, must give one block.
      ASSERT_GE(shape.blocks, 1u);
      EXPECT_GE(tensor_bytes(shape.tensors(q)), target);
      // Minimality is shown by taking one block away: if 5 blocks are returned, 5 must reach the
      // target and 4 must fall short. A single block has nothing smaller to compare with.
      if (shape.blocks > 1) {
        --shape.blocks;
        EXPECT_LT(tensor_bytes(shape.tensors(q)), target);
      }
    }
  }
  // Fewer bits per weight, more weights for the same bytes.
  const std::uint64_t target = std::uint64_t{192} << 20;
  // 192 MiB is 201,326,592 bytes: about 101 million weights at F16's 2 bytes each, 189 million at
  // Q8_0's 34 bytes per 32 weights, and 358 million at Q4_0's 18 per 32. Rounding up to whole
  // blocks must not close these gaps.
  EXPECT_LT(probe_shape(target, QuantizationStrategy::F16).weight_count(),
            probe_shape(target, QuantizationStrategy::Q8_0).weight_count());
  EXPECT_LT(probe_shape(target, QuantizationStrategy::Q8_0).weight_count(),
            probe_shape(target, QuantizationStrategy::Q4_0).weight_count());
}

// Each file is a llama model its reader takes whole, at the quantisation's mix: the types
// llama-quantize would give its tensors and their exact bytes.
TEST(WriteProbeModel, AModelTheReaderTakesAtEachMix) {
  // Both loops below write here, and the closing count of 8 is their four files each, so an entry
  // added to either list changes it.
  testing::TempDir dir;
  // Key/value heads differ from heads, so a reader that confused the two would fail below. Widths
  // of 256 and 512 divide evenly into the 256-weight blocks of the K-quants.
  const ProbeShape shape{.blocks = 2, .width = 256, .heads = 4, .kv_heads = 2, .feed_forward = 512, .vocabulary = 259};
  for (const QuantizationStrategy q : kProbed) {
    SCOPED_TRACE(core::to_text(q));
    const auto path = dir.path() / fmt::format("{}.gguf", core::to_text(q));
    ASSERT_TRUE(write_probe_model(path, shape, q).has_value());
    const auto ir = model_ir::parse_model(path, core::kCurrentEdition);
    ASSERT_TRUE(ir.has_value()) << ir.error().chain_text();
    EXPECT_EQ(ir->param_count, shape.weight_count());
    EXPECT_EQ(core::block_count(*ir), 2u);
    EXPECT_EQ(ir->hidden_size, 256u);
    EXPECT_EQ(ir->attention_head_count_kv, 2u);
    EXPECT_EQ(source_quantization(*ir), q);
    const auto expected = shape.tensors(q);
    // Stops here on a mismatch, since the loop indexes both lists by the same position.
    ASSERT_EQ(ir->tensors.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(ir->tensors[i].name, expected[i].name);
      EXPECT_EQ(ir->tensors[i].type, expected[i].type) << expected[i].name;
      EXPECT_EQ(ir->tensors[i].bytes, expected[i].bytes) << expected[i].name;
    }
    // The file is its header and the tensors, nothing more.
    EXPECT_GE(std::filesystem::file_size(path), tensor_bytes(expected));
    // Leaves under 65,536 bytes for everything in the file besides tensor data.
    EXPECT_LT(std::filesystem::file_size(path), tensor_bytes(expected) + (64u << 10));
  }
  // Every matrix at one type, where no quantisation's mix has it whole: Q5_0's and the i-quants'
  // families, in files of the file type a copy at their quantisation has.
  struct Whole {
    KernelFamily family;
    core::GgmlType type;
    std::uint32_t file_type;
  };
  const Whole wholes[] = {{KernelFamily::Q5_0, core::GgmlType::Q5_0, 8},
                          {KernelFamily::IQ4_XS, core::GgmlType::IQ4_XS, 30},
                          {KernelFamily::IQ4_NL, core::GgmlType::IQ4_NL, 25},
                          {KernelFamily::IQ3_S, core::GgmlType::IQ3_S, 27}};
  for (const Whole& w : wholes) {
    SCOPED_TRACE(std::string(to_text(w.family)));
    const ProbedKind kind = probed_kind(w.family);
    ASSERT_EQ(kind.matrices, w.type);
    const auto path = dir.path() / fmt::format("{}.gguf", to_text(w.family));
    ASSERT_TRUE(write_probe_model(path, shape, kind.mix, kind.matrices).has_value());
    const auto ir = model_ir::parse_model(path, core::kCurrentEdition);
    ASSERT_TRUE(ir.has_value()) << ir.error().chain_text();
    EXPECT_EQ(ir->file_type, w.file_type);
    for (const core::TensorInfo& t : ir->tensors) {
      // Tensors with more than one dimension count as matrices and take the family's type;
      // one-dimensional ones stay F32.
      EXPECT_EQ(t.type, t.shape.size() > 1 ? w.type : core::GgmlType::F32) << t.name;
      EXPECT_EQ(t.bytes, core::ggml_tensor_bytes(t.type, t.shape)) << t.name;
    }
  }
  // Nothing is left beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 8);
}

TEST(WriteProbeModel, WhatCannotBeWrittenIsTheError) {
  testing::TempDir dir;
  const auto unwritable = write_probe_model("/nonexistent/folder/probe.gguf", ProbeShape{}, QuantizationStrategy::F16);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_NE(unwritable.error().chain_text().find("/nonexistent/folder"), std::string::npos);
  // The folder exists, so the quantisation is what gets refused, and the refusal must leave no
  // partial file.
  const auto onnx = write_probe_model(dir.path() / "int8.gguf", ProbeShape{}, QuantizationStrategy::Int8);
  ASSERT_FALSE(onnx.has_value());
  EXPECT_EQ(onnx.error().chain_text(), "no probe model at Int8");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "int8.gguf"));
}

}  // namespace
}  // namespace quenrith::optimizer
