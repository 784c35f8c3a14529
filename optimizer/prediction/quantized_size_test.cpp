#include "optimizer/prediction/quantized_size.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/quantization_kinds.hpp"
#include "core/weights.hpp"

namespace quenrith::optimizer {
namespace {

using core::GgmlType;
using core::QuantizationStrategy;
using core::TensorInfo;
using Q = QuantizationStrategy;
using T = GgmlType;

struct Shape {
  std::uint64_t blocks = 12;
  std::uint64_t width = 768;
  std::uint64_t kv_width = 256;
  std::uint64_t feed_forward = 3072;
  std::uint64_t vocabulary = 32000;
  bool output = true;  // an output layer of its own; without, the token embedding serves as it
  GgmlType matrices = GgmlType::F16;
  std::uint32_t head_groups = 3;  // 12 query heads over 4 key-value heads
};

TensorInfo tensor(std::string name, GgmlType type, std::vector<std::uint64_t> shape) {
  TensorInfo t{.name = std::move(name), .type = type, .shape = std::move(shape)};
  t.bytes = core::ggml_tensor_bytes(type, t.shape).value();
  return t;
}

// A llama model's tensors as its converter writes them: the matrices at one type, norms at F32.
std::vector<TensorInfo> llama(const Shape& s) {
  std::vector<TensorInfo> tensors{tensor("token_embd.weight", s.matrices, {s.width, s.vocabulary})};
  for (std::uint64_t b = 0; b < s.blocks; ++b) {
    const std::string blk = "blk." + std::to_string(b) + ".";
    tensors.push_back(tensor(blk + "attn_norm.weight", T::F32, {s.width}));
    tensors.push_back(tensor(blk + "attn_q.weight", s.matrices, {s.width, s.width}));
    tensors.push_back(tensor(blk + "attn_k.weight", s.matrices, {s.width, s.kv_width}));
    tensors.push_back(tensor(blk + "attn_v.weight", s.matrices, {s.width, s.kv_width}));
    tensors.push_back(tensor(blk + "attn_output.weight", s.matrices, {s.width, s.width}));
    tensors.push_back(tensor(blk + "ffn_norm.weight", T::F32, {s.width}));
    tensors.push_back(tensor(blk + "ffn_gate.weight", s.matrices, {s.width, s.feed_forward}));
    tensors.push_back(tensor(blk + "ffn_up.weight", s.matrices, {s.width, s.feed_forward}));
    tensors.push_back(tensor(blk + "ffn_down.weight", s.matrices, {s.feed_forward, s.width}));
  }
  tensors.push_back(tensor("output_norm.weight", T::F32, {s.width}));
  if (s.output) tensors.push_back(tensor("output.weight", s.matrices, {s.width, s.vocabulary}));
  return tensors;
}

GgmlType type_of(const std::vector<TensorInfo>& tensors, const std::vector<GgmlType>& types, std::string_view name) {
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    if (tensors[i].name == name) return types[i];
  }
  ADD_FAILURE() << "no tensor " << name;
  return T::F32;
}

struct MixCase {
  const char* model;
  QuantizationStrategy quantization;
  const char* tensor;
  GgmlType expected;
};

// With 12 blocks, the layers that get more bits are 0, 3, 6, 9, 10 and 11 (the first and last
// eighth, and every third between); with 32, blocks 0 to 3, 6, 9, ... and 28 to 31, and Q3_K_M's
// first sixteenth is blocks 0 and 1.
TEST(QuantizedTypes, EachTensorTakesTheTypeOfItsRoleAndShape) {
  const Shape base;
  Shape tied = base;
  tied.output = false;
  Shape narrow = base;  // rows of 64 elements: a quarter of a K-quant block
  narrow.width = 64;
  narrow.kv_width = 32;
  narrow.feed_forward = 128;
  Shape odd = base;  // rows of 48 elements: not even whole 32-element blocks
  odd.width = 48;
  odd.kv_width = 48;
  odd.feed_forward = 96;
  Shape deep = base;
  deep.blocks = 32;
  Shape quantized = base;  // a Q8_0 source, quantised again
  quantized.matrices = T::Q8_0;
  Shape grouped = base;  // four query heads to a key-value head
  grouped.kv_width = 192;
  grouped.head_groups = 4;
  const std::vector<std::pair<const char*, Shape>> models{
      {"base", base}, {"tied", tied},           {"narrow", narrow}, {"odd", odd},
      {"deep", deep}, {"quantized", quantized}, {"grouped", grouped}};

  const MixCase cases[] = {
      // Norms are never quantised, whatever the mix.
      {"base", Q::Q4_K_M, "blk.0.attn_norm.weight", T::F32},
      {"base", Q::Q8_0, "output_norm.weight", T::F32},
      {"base", Q::F16, "blk.3.ffn_norm.weight", T::F32},
      // F16: every matrix at F16, the output layer too.
      {"base", Q::F16, "token_embd.weight", T::F16},
      {"base", Q::F16, "output.weight", T::F16},
      {"quantized", Q::F16, "blk.0.attn_q.weight", T::F16},
      // Q8_0: all Q8_0, the output layer included.
      {"base", Q::Q8_0, "output.weight", T::Q8_0},
      {"base", Q::Q8_0, "blk.0.attn_v.weight", T::Q8_0},
      {"tied", Q::Q8_0, "token_embd.weight", T::Q8_0},
      // Q4_0: the output layer at Q6_K, an embedding of its own at the mix's type.
      {"base", Q::Q4_0, "output.weight", T::Q6_K},
      {"base", Q::Q4_0, "token_embd.weight", T::Q4_0},
      {"base", Q::Q4_0, "blk.0.ffn_down.weight", T::Q4_0},
      {"tied", Q::Q4_0, "token_embd.weight", T::Q6_K},
      // Q4_K_M: value projections and feed-forward-down of the more-bits layers at Q6_K.
      {"base", Q::Q4_K_M, "token_embd.weight", T::Q4_K},
      {"base", Q::Q4_K_M, "output.weight", T::Q6_K},
      {"base", Q::Q4_K_M, "blk.0.attn_v.weight", T::Q6_K},
      {"base", Q::Q4_K_M, "blk.1.attn_v.weight", T::Q4_K},
      {"base", Q::Q4_K_M, "blk.3.attn_v.weight", T::Q6_K},
      {"base", Q::Q4_K_M, "blk.4.attn_v.weight", T::Q4_K},
      {"base", Q::Q4_K_M, "blk.10.attn_v.weight", T::Q6_K},
      {"base", Q::Q4_K_M, "blk.2.ffn_down.weight", T::Q4_K},
      {"base", Q::Q4_K_M, "blk.9.ffn_down.weight", T::Q6_K},
      {"base", Q::Q4_K_M, "blk.11.ffn_down.weight", T::Q6_K},
      {"base", Q::Q4_K_M, "blk.0.attn_q.weight", T::Q4_K},
      {"base", Q::Q4_K_M, "blk.0.attn_k.weight", T::Q4_K},
      {"base", Q::Q4_K_M, "blk.0.attn_output.weight", T::Q4_K},
      {"base", Q::Q4_K_M, "blk.0.ffn_up.weight", T::Q4_K},
      {"base", Q::Q4_K_M, "blk.0.ffn_gate.weight", T::Q4_K},
      {"tied", Q::Q4_K_M, "token_embd.weight", T::Q6_K},
      {"quantized", Q::Q4_K_M, "blk.0.attn_v.weight", T::Q6_K},
      {"quantized", Q::Q4_K_M, "blk.1.attn_v.weight", T::Q4_K},
      // Q5_K_M: the same layers at Q6_K, the rest Q5_K.
      {"base", Q::Q5_K_M, "blk.6.attn_v.weight", T::Q6_K},
      {"base", Q::Q5_K_M, "blk.7.attn_v.weight", T::Q5_K},
      {"base", Q::Q5_K_M, "blk.9.ffn_down.weight", T::Q6_K},
      {"base", Q::Q5_K_M, "blk.8.ffn_down.weight", T::Q5_K},
      {"base", Q::Q5_K_M, "token_embd.weight", T::Q5_K},
      {"base", Q::Q5_K_M, "output.weight", T::Q6_K},
      // Q6_K: all Q6_K.
      {"base", Q::Q6_K, "blk.5.ffn_up.weight", T::Q6_K},
      {"tied", Q::Q6_K, "token_embd.weight", T::Q6_K},
      // Q3_K_M: the first two value projections (by block, not by name) at Q5_K, the others and
      // every attention output and feed-forward-down at Q4_K.
      {"base", Q::Q3_K_M, "blk.0.attn_v.weight", T::Q5_K},
      {"base", Q::Q3_K_M, "blk.1.attn_v.weight", T::Q5_K},
      {"base", Q::Q3_K_M, "blk.10.attn_v.weight", T::Q4_K},
      {"base", Q::Q3_K_M, "blk.2.attn_v.weight", T::Q4_K},
      {"base", Q::Q3_K_M, "blk.5.attn_output.weight", T::Q4_K},
      {"base", Q::Q3_K_M, "blk.0.ffn_down.weight", T::Q4_K},
      {"base", Q::Q3_K_M, "blk.0.ffn_up.weight", T::Q3_K},
      {"base", Q::Q3_K_M, "token_embd.weight", T::Q3_K},
      {"base", Q::Q3_K_M, "output.weight", T::Q6_K},
      {"deep", Q::Q3_K_M, "blk.1.ffn_down.weight", T::Q5_K},
      {"deep", Q::Q3_K_M, "blk.2.ffn_down.weight", T::Q4_K},
      {"deep", Q::Q4_K_M, "blk.3.ffn_down.weight", T::Q6_K},
      {"deep", Q::Q4_K_M, "blk.4.ffn_down.weight", T::Q4_K},
      {"deep", Q::Q4_K_M, "blk.6.ffn_down.weight", T::Q6_K},
      // Q4_K_S: the first four value projections and the first eighth's feed-forward-down at Q5_K.
      {"base", Q::Q4_K_S, "blk.0.attn_v.weight", T::Q5_K},
      {"base", Q::Q4_K_S, "blk.3.attn_v.weight", T::Q5_K},
      {"base", Q::Q4_K_S, "blk.4.attn_v.weight", T::Q4_K},
      {"base", Q::Q4_K_S, "blk.10.attn_v.weight", T::Q4_K},
      {"base", Q::Q4_K_S, "blk.0.ffn_down.weight", T::Q5_K},
      {"base", Q::Q4_K_S, "blk.1.ffn_down.weight", T::Q4_K},
      {"base", Q::Q4_K_S, "blk.11.ffn_down.weight", T::Q4_K},
      {"base", Q::Q4_K_S, "blk.0.attn_output.weight", T::Q4_K},
      {"base", Q::Q4_K_S, "token_embd.weight", T::Q4_K},
      {"base", Q::Q4_K_S, "output.weight", T::Q6_K},
      {"tied", Q::Q4_K_S, "token_embd.weight", T::Q6_K},
      {"deep", Q::Q4_K_S, "blk.3.ffn_down.weight", T::Q5_K},
      {"deep", Q::Q4_K_S, "blk.4.ffn_down.weight", T::Q4_K},
      {"narrow", Q::Q4_K_S, "blk.0.attn_v.weight", T::Q5_1},
      // IQ4_XS and IQ4_NL: value projections at Q5_K only with four or more query heads per
      // key-value head; made with a matrix, no extra bits for the first feed-forward-down layers.
      {"base", Q::IQ4_XS, "blk.0.attn_v.weight", T::IQ4_XS},
      {"grouped", Q::IQ4_XS, "blk.0.attn_v.weight", T::Q5_K},
      {"grouped", Q::IQ4_XS, "blk.7.attn_v.weight", T::Q5_K},
      {"base", Q::IQ4_XS, "blk.0.ffn_down.weight", T::IQ4_XS},
      {"deep", Q::IQ4_XS, "blk.0.ffn_down.weight", T::IQ4_XS},
      {"base", Q::IQ4_XS, "blk.0.attn_output.weight", T::IQ4_XS},
      {"base", Q::IQ4_XS, "token_embd.weight", T::IQ4_XS},
      {"base", Q::IQ4_XS, "output.weight", T::Q6_K},
      {"tied", Q::IQ4_XS, "token_embd.weight", T::Q6_K},
      {"base", Q::IQ4_NL, "blk.0.attn_v.weight", T::IQ4_NL},
      {"grouped", Q::IQ4_NL, "blk.0.attn_v.weight", T::Q5_K},
      {"base", Q::IQ4_NL, "blk.0.ffn_down.weight", T::IQ4_NL},
      {"base", Q::IQ4_NL, "token_embd.weight", T::IQ4_NL},
      {"base", Q::IQ4_NL, "output.weight", T::Q6_K},
      {"tied", Q::IQ4_NL, "token_embd.weight", T::Q6_K},
      // IQ3_M: IQ3_S, with every value projection and attention output and the first eighth's
      // feed-forward-down at Q4_K.
      {"base", Q::IQ3_M, "blk.0.attn_q.weight", T::IQ3_S},
      {"base", Q::IQ3_M, "blk.0.attn_k.weight", T::IQ3_S},
      {"base", Q::IQ3_M, "blk.0.attn_v.weight", T::Q4_K},
      {"base", Q::IQ3_M, "blk.7.attn_v.weight", T::Q4_K},
      {"grouped", Q::IQ3_M, "blk.7.attn_v.weight", T::Q4_K},
      {"base", Q::IQ3_M, "blk.5.attn_output.weight", T::Q4_K},
      {"base", Q::IQ3_M, "blk.0.ffn_down.weight", T::Q4_K},
      {"base", Q::IQ3_M, "blk.1.ffn_down.weight", T::IQ3_S},
      {"base", Q::IQ3_M, "blk.11.ffn_down.weight", T::IQ3_S},
      {"deep", Q::IQ3_M, "blk.3.ffn_down.weight", T::Q4_K},
      {"deep", Q::IQ3_M, "blk.4.ffn_down.weight", T::IQ3_S},
      {"base", Q::IQ3_M, "blk.0.ffn_up.weight", T::IQ3_S},
      {"base", Q::IQ3_M, "blk.0.ffn_gate.weight", T::IQ3_S},
      {"base", Q::IQ3_M, "token_embd.weight", T::IQ3_S},
      {"base", Q::IQ3_M, "output.weight", T::Q6_K},
      {"tied", Q::IQ3_M, "token_embd.weight", T::Q6_K},
      // Rows of i-quants that are not whole 256-element blocks fall back to IQ4_NL, and to F16
      // when not whole 32-element blocks either; the output layer goes to Q8_0.
      {"narrow", Q::IQ4_XS, "blk.0.attn_q.weight", T::IQ4_NL},
      {"narrow", Q::IQ4_XS, "token_embd.weight", T::IQ4_NL},
      {"narrow", Q::IQ4_XS, "output.weight", T::Q8_0},
      {"narrow", Q::IQ4_NL, "blk.0.attn_q.weight", T::IQ4_NL},
      {"narrow", Q::IQ4_NL, "output.weight", T::Q8_0},  // Q6_K's fallback
      {"narrow", Q::IQ3_M, "blk.0.ffn_up.weight", T::IQ4_NL},
      {"narrow", Q::IQ3_M, "blk.0.attn_v.weight", T::Q5_0},  // Q4_K's fallback
      {"odd", Q::IQ4_XS, "blk.0.attn_q.weight", T::F16},
      {"odd", Q::IQ4_NL, "blk.0.ffn_up.weight", T::F16},
      {"odd", Q::IQ3_M, "blk.0.attn_q.weight", T::F16},
      // Rows that are not whole 256-element blocks fall back to a 32-element type.
      {"narrow", Q::Q4_K_M, "blk.0.attn_q.weight", T::Q5_0},
      {"narrow", Q::Q4_K_M, "blk.0.ffn_down.weight", T::Q8_0},  // Q6_K's fallback: rows of 128
      {"narrow", Q::Q4_K_M, "output.weight", T::Q8_0},
      {"narrow", Q::Q5_K_M, "blk.1.ffn_up.weight", T::Q5_1},
      {"narrow", Q::Q3_K_M, "blk.1.ffn_up.weight", T::Q4_0},
      {"narrow", Q::Q6_K, "blk.1.ffn_up.weight", T::Q8_0},
      {"narrow", Q::Q4_0, "blk.1.ffn_up.weight", T::Q4_0},
      // ... and to F16 when not even whole 32-element blocks.
      {"odd", Q::Q4_0, "blk.0.attn_q.weight", T::F16},
      {"odd", Q::Q4_K_M, "blk.0.attn_q.weight", T::F16},
      {"odd", Q::Q8_0, "output.weight", T::F16},
  };
  for (const MixCase& c : cases) {
    const auto model = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.first == std::string(c.model); });
    ASSERT_NE(model, models.end()) << c.model;
    const std::vector<TensorInfo> tensors = llama(model->second);
    const Shape& shape = model->second;
    const auto types = quantized_types(tensors, c.quantization, shape.blocks, "llama", shape.head_groups);
    ASSERT_TRUE(types) << core::to_text(c.quantization);
    EXPECT_EQ(core::ggml_type_size(type_of(tensors, *types, c.tensor)).name, core::ggml_type_size(c.expected).name)
        << c.model << " " << core::to_text(c.quantization) << " " << c.tensor;
  }
}

// llama-quantize counts the layers in its own order, whatever the file's.
TEST(QuantizedTypes, TheFilesTensorOrderDoesNotMatter) {
  std::vector<TensorInfo> tensors = llama(Shape{});
  for (Q q : {Q::Q4_K_M, Q::Q5_K_M, Q::Q3_K_M}) {
    const auto in_order = quantized_types(tensors, q, 12);
    std::vector<TensorInfo> shuffled = tensors;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    const auto types = quantized_types(shuffled, q, 12);
    ASSERT_TRUE(in_order && types);
    for (std::size_t i = 0; i < shuffled.size(); ++i) {
      EXPECT_EQ(types->at(i), type_of(tensors, *in_order, shuffled[i].name)) << shuffled[i].name;
    }
  }
}

// A matrix chooses other values within the blocks, never other types.
TEST(QuantizedTypes, AKindMadeWithAMatrixHasItsPlainKindsMix) {
  Shape narrow;
  narrow.width = 64;
  narrow.kv_width = 32;
  narrow.feed_forward = 128;
  Shape tied;
  tied.output = false;
  for (const Shape& shape : {Shape{}, narrow, tied}) {
    const std::vector<TensorInfo> tensors = llama(shape);
    for (Q twin : {Q::Q4_K_M_imatrix, Q::Q4_K_S_imatrix, Q::Q3_K_M_imatrix}) {
      const auto types = quantized_types(tensors, twin, 12, "llama", 3);
      ASSERT_TRUE(types) << core::to_text(twin);
      EXPECT_EQ(*types, quantized_types(tensors, core::plain_kind(twin), 12, "llama", 3)) << core::to_text(twin);
    }
  }
  // And the file type: a file does not say whether a matrix made it.
  EXPECT_EQ(gguf_file_type_of(Q::Q4_K_S_imatrix), gguf_file_type_of(Q::Q4_K_S));
  EXPECT_EQ(gguf_file_type_of(Q::Q4_K_S), 14u);
  EXPECT_EQ(gguf_file_type_of(Q::IQ4_XS), 30u);
  EXPECT_EQ(gguf_file_type_of(Q::IQ4_NL), 25u);
  EXPECT_EQ(gguf_file_type_of(Q::IQ3_M), 27u);
}

TEST(HeadGroups, QueryHeadsPerKeyValueHeadAsLlamaCppCountsThem) {
  struct Case {
    std::optional<std::uint32_t> heads, kv_heads;
    std::uint32_t expected;
  };
  const Case cases[] = {{32, 8, 4}, {12, 4, 3}, {12, std::nullopt, 1}, {12, 0, 0}, {std::nullopt, 4, 0}, {14, 4, 3}};
  for (const Case& c : cases) {
    core::ModelIR ir;
    ir.attention_head_count = c.heads;
    ir.attention_head_count_kv = c.kv_heads;
    EXPECT_EQ(head_groups(ir), c.expected) << c.heads.value_or(0) << "/" << c.kv_heads.value_or(99);
  }
}

TEST(QuantizedTypes, TheBlockCountComesFromTheNamesWhenAbsent) {
  const std::vector<TensorInfo> tensors = llama(Shape{});
  EXPECT_EQ(quantized_types(tensors, Q::Q4_K_M, std::nullopt), quantized_types(tensors, Q::Q4_K_M, 12));
}

TEST(QuantizedTypes, OnlyTheQuantisationsLlamaQuantizeWritesArePredicted) {
  const std::vector<TensorInfo> tensors = llama(Shape{});
  EXPECT_FALSE(quantized_types(tensors, Q::Int8, 12));
  EXPECT_FALSE(quantized_types(tensors, Q::Int4, 12));
}

TEST(BytesPerToken, TheTokenEmbeddingIsOneRowUnlessItIsAlsoTheOutputLayer) {
  Shape s;
  s.blocks = 1;
  const std::vector<TensorInfo> untied = llama(s);
  std::vector<std::uint64_t> bytes;
  double all = 0.0;
  for (const TensorInfo& t : untied) {
    bytes.push_back(t.bytes);
    all += static_cast<double>(t.bytes);
  }
  const double embedding = static_cast<double>(untied.front().bytes);
  EXPECT_DOUBLE_EQ(bytes_per_token(untied, bytes), all - embedding + 768.0 * 2.0);

  s.output = false;
  const std::vector<TensorInfo> tied = llama(s);
  std::vector<std::uint64_t> tied_bytes;
  double tied_all = 0.0;
  for (const TensorInfo& t : tied) {
    tied_bytes.push_back(t.bytes);
    tied_all += static_cast<double>(t.bytes);
  }
  EXPECT_DOUBLE_EQ(bytes_per_token(tied, tied_bytes), tied_all);
}

core::ModelIR model_of(std::vector<TensorInfo> tensors, std::optional<std::uint32_t> file_type) {
  core::ModelIR ir;
  ir.format = core::ModelFormat::GGUF;
  ir.layer_count = 12;
  ir.file_type = file_type;
  std::uint64_t params = 0;
  for (const TensorInfo& t : tensors) {
    std::uint64_t n = 1;
    for (std::uint64_t d : t.shape) n *= d;
    params += n;
  }
  ir.param_count = params;
  ir.tensors = std::move(tensors);
  return ir;
}

TEST(ModelWeightBytes, TheFilesOwnQuantisationIsItsExactBytes) {
  Shape s;
  s.matrices = T::Q4_K;
  std::vector<TensorInfo> tensors = llama(s);
  // As a real Q4_K_M file: the output layer finer than the name says.
  tensors.back() = tensor("output.weight", T::Q6_K, {768, 32000});
  double exact = 0.0;
  for (const TensorInfo& t : tensors) exact += static_cast<double>(t.bytes);
  const core::ModelIR ir = model_of(tensors, 15);
  const auto own = model_weight_bytes(ir, Q::Q4_K_M);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->source, WeightSource::TensorInfos);
  EXPECT_DOUBLE_EQ(own->stored, exact);
  EXPECT_LT(own->per_token, own->stored);
  // A guessed file type is the same type.
  EXPECT_EQ(model_weight_bytes(model_of(tensors, 15 | 1024), Q::Q4_K_M)->source, WeightSource::TensorInfos);

  // Its matrix twin is the same tensors, whether or not a matrix made the file.
  const auto twin = model_weight_bytes(ir, Q::Q4_K_M_imatrix);
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->source, WeightSource::TensorInfos);
  EXPECT_DOUBLE_EQ(twin->stored, exact);

  const auto other = model_weight_bytes(ir, Q::Q8_0);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->source, WeightSource::PredictedMix);
  EXPECT_GT(other->stored, exact);
}

TEST(ModelWeightBytes, AnotherQuantisationIsThePredictedMix) {
  const std::vector<TensorInfo> tensors = llama(Shape{});
  const core::ModelIR ir = model_of(tensors, 1);
  const auto types = quantized_types(tensors, Q::Q5_K_M, 12);
  double expected = 0.0;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    expected += static_cast<double>(core::ggml_tensor_bytes((*types)[i], tensors[i].shape).value());
  }
  const auto predicted = model_weight_bytes(ir, Q::Q5_K_M);
  ASSERT_TRUE(predicted);
  EXPECT_EQ(predicted->source, WeightSource::PredictedMix);
  EXPECT_DOUBLE_EQ(predicted->stored, expected);
  // The mix is finer than its name: above Q5_K's 5.5 bits per weight.
  EXPECT_GT(predicted->stored * 8.0 / static_cast<double>(*ir.param_count), 5.5);
}

TEST(ModelWeightBytes, WithoutTensorInfosTheParameterCountDecides) {
  core::ModelIR ir;
  ir.format = core::ModelFormat::GGUF;
  EXPECT_FALSE(model_weight_bytes(ir, Q::Q4_0));
  ir.param_count = 1'000'000;
  for (Q q : {Q::F16, Q::Q8_0, Q::Q4_K_M, Q::Q4_0, Q::Int8}) {
    const auto flat = model_weight_bytes(ir, q);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->source, WeightSource::ParameterCount);
    EXPECT_DOUBLE_EQ(flat->stored, core::stored_weight_bytes(1'000'000, q));
    EXPECT_DOUBLE_EQ(flat->per_token, flat->stored);
  }
  // Tensor infos cannot size an ONNX kind: the parameter count does.
  const core::ModelIR with_tensors = model_of(llama(Shape{}), 1);
  EXPECT_EQ(model_weight_bytes(with_tensors, Q::Int4)->source, WeightSource::ParameterCount);
}

}  // namespace
}  // namespace quenrith::optimizer
