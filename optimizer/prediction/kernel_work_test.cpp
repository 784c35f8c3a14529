#include "optimizer/prediction/kernel_work.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ggml_type.hpp"

namespace quenrith::optimizer {
namespace {

using core::GgmlType;
using core::QuantizationStrategy;

core::TensorInfo tensor(std::string name, GgmlType type, std::vector<std::uint64_t> shape) {
  core::TensorInfo t{.name = std::move(name), .type = type, .shape = std::move(shape)};
  t.bytes = core::ggml_tensor_bytes(type, t.shape).value();
  return t;
}

constexpr auto kF16 = static_cast<std::size_t>(KernelFamily::F16);
constexpr auto kQ8 = static_cast<std::size_t>(KernelFamily::Q8_0);
constexpr auto kQ4 = static_cast<std::size_t>(KernelFamily::Q4_0);
constexpr auto kK = static_cast<std::size_t>(KernelFamily::KQuant);

// A one-block F16 model of width 256 and a 1000-token vocabulary, with or without an output layer
// of its own, read at its own quantisation.
core::ModelIR model(bool own_output) {
  core::ModelIR ir;
  ir.format = core::ModelFormat::GGUF;
  ir.architecture = "llama";
  ir.file_type = 1;  // F16
  ir.layer_count = 1;
  ir.hidden_size = 256;
  ir.attention_head_count = 4;
  ir.attention_head_count_kv = 2;
  ir.tensors = {tensor("token_embd.weight", GgmlType::F16, {256, 1000}),
                tensor("blk.0.attn_norm.weight", GgmlType::F32, {256}),
                tensor("blk.0.attn_q.weight", GgmlType::F16, {256, 256}),
                tensor("blk.0.ffn_up.weight", GgmlType::F16, {256, 512})};
  if (own_output) ir.tensors.push_back(tensor("output.weight", GgmlType::F16, {256, 1000}));
  ir.param_count = 0;
  for (const auto& t : ir.tensors) {
    std::uint64_t n = 1;
    for (auto d : t.shape) n *= d;
    *ir.param_count += n;
  }
  return ir;
}

TEST(KernelWork, TheEmbeddingIsLookedUpAndTheOutputWorksOncePerBatch) {
  const double blocks = 256.0 * 256 + 256.0 * 512;
  const double vocabulary = 256.0 * 1000;
  // Its own output layer: the embedding is only looked up.
  const auto own = kernel_work(model(true), QuantizationStrategy::F16);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->per_token[kF16], blocks + vocabulary);
  EXPECT_EQ(own->per_prompt_token[kF16], blocks);
  EXPECT_EQ(own->per_prompt_batch[kF16], vocabulary);
  // Tied: the embedding is the output layer.
  const auto tied = kernel_work(model(false), QuantizationStrategy::F16);
  ASSERT_TRUE(tied.has_value());
  EXPECT_EQ(tied->per_token[kF16], blocks + vocabulary);
  EXPECT_EQ(tied->per_prompt_token[kF16], blocks);
  EXPECT_EQ(tied->per_prompt_batch[kF16], vocabulary);
  EXPECT_EQ(tied->per_token[kQ8] + tied->per_token[kQ4] + tied->per_token[kK], 0.0);
}

// At another quantisation, each tensor's weights go to the family of the type the mix gives it:
// Q4_0's output layer is Q6_K (a K-quant), its blocks Q4_0.
TEST(KernelWork, EachTensorCountsInItsTypesFamily) {
  const auto q4 = kernel_work(model(true), QuantizationStrategy::Q4_0);
  ASSERT_TRUE(q4.has_value());
  EXPECT_EQ(q4->per_token[kQ4], 256.0 * 256 + 256.0 * 512);
  EXPECT_EQ(q4->per_token[kK], 256.0 * 1000);
  EXPECT_EQ(q4->per_token[kF16] + q4->per_token[kQ8], 0.0);

  KernelFigures figures;
  figures.of(KernelFamily::Q4_0).decode_cycles_per_weight = 0.2;
  figures.of(KernelFamily::KQuant).decode_cycles_per_weight = 0.5;
  const auto cycles = decode_cycles(q4->per_token, figures);
  ASSERT_TRUE(cycles.has_value());
  EXPECT_DOUBLE_EQ(*cycles, 0.2 * (256.0 * 256 + 256.0 * 512) + 0.5 * 256.0 * 1000);
  // A family with weights but no figure: no cycles.
  figures.of(KernelFamily::KQuant).decode_cycles_per_weight.reset();
  EXPECT_EQ(decode_cycles(q4->per_token, figures), std::nullopt);
  EXPECT_EQ(prompt_cycles(q4->per_token, figures), std::nullopt);
}

// The i-quants' tensors count in their own families: IQ4_XS and IQ4_NL whole, IQ3_M's IQ3_S
// matrices apart from its Q4_K value projections, and the output layer (Q6_K) with the K-quants.
TEST(KernelWork, TheIQuantsTensorsCountInTheirOwnFamilies) {
  core::ModelIR ir = model(true);
  ir.tensors.push_back(tensor("blk.0.attn_v.weight", GgmlType::F16, {256, 128}));
  const double blocks = 256.0 * 256 + 256.0 * 512;
  const double value = 256.0 * 128;
  const double output = 256.0 * 1000;
  struct Case {
    QuantizationStrategy quantization;
    KernelFamily family;  // the blocks' family
    double value_in_family;  // of the value projection's weights, those in the blocks' family
  };
  const Case cases[] = {{QuantizationStrategy::IQ4_XS, KernelFamily::IQ4_XS, value},
                        {QuantizationStrategy::IQ4_NL, KernelFamily::IQ4_NL, value},
                        {QuantizationStrategy::IQ3_M, KernelFamily::IQ3_S, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(core::to_text(c.quantization)));
    const auto work = kernel_work(ir, c.quantization);
    ASSERT_TRUE(work.has_value());
    const auto family = static_cast<std::size_t>(c.family);
    EXPECT_EQ(work->per_token[family], blocks + c.value_in_family);
    EXPECT_EQ(work->per_token[kK], output + value - c.value_in_family);
    EXPECT_EQ(work->weights_per_token(), blocks + value + output);
  }
}

TEST(KernelWork, WithoutTensorsTheParameterCountInTheQuantisationsFamily) {
  core::ModelIR ir;
  ir.param_count = 1000;
  const auto work = kernel_work(ir, QuantizationStrategy::Q4_K_M);
  ASSERT_TRUE(work.has_value());
  EXPECT_EQ(work->per_token[kK], 1000.0);
  EXPECT_EQ(work->per_prompt_token[kK], 1000.0);
  EXPECT_EQ(work->weights_per_token(), 1000.0);
  EXPECT_EQ(kernel_work(core::ModelIR{}, QuantizationStrategy::Q4_K_M), std::nullopt);
}

// Every query head (4, two per KV head) against keys and values 64 wide in every cell the batch
// attends: the prompt padded to 256 cells.
TEST(KernelWork, AttentionGrowsWithTheCellsAPromptAttends) {
  struct Case {
    std::uint32_t tokens;
    double cells;
  };
  for (const Case c : {Case{1, 256}, Case{256, 256}, Case{512, 512}, Case{513, 768}}) {
    SCOPED_TRACE(c.tokens);
    const auto attention = attention_per_prompt_token(model(true), c.tokens);
    ASSERT_TRUE(attention.has_value());
    EXPECT_EQ(*attention, c.cells * 4 * (64 + 64));
  }
  core::ModelIR headless = model(true);
  headless.attention_head_count_kv.reset();
  EXPECT_EQ(attention_per_prompt_token(headless, 512), std::nullopt);
}

}  // namespace
}  // namespace quenrith::optimizer
