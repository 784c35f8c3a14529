#include "optimizer/prediction/quantized_size.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <numeric>
#include <string>

#include "core/quantization_kinds.hpp"
#include "core/weights.hpp"

namespace quenrith::optimizer {
namespace {

using core::GgmlType;
using core::QuantizationStrategy;
using core::TensorInfo;

constexpr std::string_view kTokenEmbedding = kTokenEmbeddingTensor;
constexpr std::string_view kOutput = kOutputTensor;

// The roles the mix tells tensors apart by, from their names.
enum class Role { Output, TokenEmbedding, AttentionV, AttentionK, AttentionQ, AttentionOutput, FfnUp, FfnGate, FfnDown, Other };

Role role_of(std::string_view name) {
  const auto has = [name](std::string_view part) { return name.find(part) != std::string_view::npos; };
  if (name == kOutput) return Role::Output;
  if (name == kTokenEmbedding || name == "per_layer_token_embd.weight") return Role::TokenEmbedding;
  // Fused query-key-value and the compressed key-value projections count as value projections.
  if (has("attn_qkv.weight") || has("attn_kv_b.weight") || has("attn_v.weight")) return Role::AttentionV;
  if (has("attn_k.weight")) return Role::AttentionK;
  if (has("attn_q.weight")) return Role::AttentionQ;
  if (has("attn_output.weight")) return Role::AttentionOutput;
  if (has("ffn_up")) return Role::FfnUp;
  if (has("ffn_gate")) return Role::FfnGate;
  if (has("ffn_down")) return Role::FfnDown;
  return Role::Other;
}

// Dimensions up to the last that is not 1, as ggml counts them: a [n, 1] tensor is 1-D.
std::size_t dimensions(const TensorInfo& tensor) {
  std::size_t n = 1;
  for (std::size_t d = 0; d < tensor.shape.size(); ++d) {
    if (tensor.shape[d] != 1) n = d + 1;
  }
  return n;
}

// Only matrices named as weights are quantised; norms, positional and token-type embeddings,
// expert routers and the small special-purpose matrices of some architectures are copied.
bool is_quantized_at_all(const TensorInfo& tensor) {
  const std::string_view name = tensor.name;
  if (dimensions(tensor) < 2 || !name.ends_with("weight")) return false;
  if (name == "position_embd.weight" || name == "token_types.weight") return false;
  static constexpr std::array<std::string_view, 31> kKept{
      "_norm.weight",        "ffn_gate_inp.weight",    "ffn_gate_tid2eid.weight", "altup",
      "laurel",              "per_layer_model_proj",   "ssm_conv1d",              "shortconv.conv.weight",
      "indexer.k_proj.weight", "indexer.q_proj.weight", "time_mix_first.weight",  "time_mix_w0.weight",
      "time_mix_w1.weight",  "time_mix_w2.weight",     "time_mix_v0.weight",      "time_mix_v1.weight",
      "time_mix_v2.weight",  "time_mix_a0.weight",     "time_mix_a1.weight",      "time_mix_a2.weight",
      "time_mix_g1.weight",  "time_mix_g2.weight",     "time_mix_decay_w1.weight", "time_mix_decay_w2.weight",
      "time_mix_lerp_fused.weight", "attn_rel_b.weight", ".position_embd",        ".patch_embd",
      ".rel_pos",            "a.rvq.codebook",         "mm.a.code_embd"};
  return std::none_of(kKept.begin(), kKept.end(),
                      [name](std::string_view part) { return name.find(part) != std::string_view::npos; });
}

// The block a tensor belongs to ("blk.N."), or -1 for the tensors outside the blocks.
long long block_of(std::string_view name) {
  if (!name.starts_with("blk.")) return -1;
  name.remove_prefix(4);
  long long block = -1;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), block);
  if (error != std::errc() || end == name.data() + name.size() || *end != '.') return -1;
  return block;
}

// The layers that get more bits: the first and last eighth, and every third in between.
bool use_more_bits(long long layer, long long layers) {
  return layer < layers / 8 || layer >= 7 * layers / 8 || (layer - layers / 8) % 3 == 2;
}

GgmlType default_type(QuantizationStrategy quantization) {
  switch (quantization) {
    case QuantizationStrategy::Q8_0: return GgmlType::Q8_0;
    case QuantizationStrategy::Q4_0: return GgmlType::Q4_0;
    case QuantizationStrategy::Q6_K: return GgmlType::Q6_K;
    case QuantizationStrategy::Q5_K_M: return GgmlType::Q5_K;
    case QuantizationStrategy::Q4_K_M: return GgmlType::Q4_K;
    case QuantizationStrategy::Q3_K_M: return GgmlType::Q3_K;
    case QuantizationStrategy::Q4_K_S: return GgmlType::Q4_K;
    case QuantizationStrategy::IQ4_XS: return GgmlType::IQ4_XS;
    case QuantizationStrategy::IQ4_NL: return GgmlType::IQ4_NL;
    case QuantizationStrategy::IQ3_M: return GgmlType::IQ3_S;
    default: return GgmlType::F16;
  }
}

bool row_fits(GgmlType type, const TensorInfo& tensor) {
  const std::uint64_t row = tensor.shape.empty() ? 1 : tensor.shape[0];
  return row % core::ggml_type_size(type).block_elements == 0;
}

// A row that is not whole blocks of the chosen type takes the nearest 32-element type (IQ4_NL
// for the 256-element i-quants), and F16 when it is not whole blocks of that either.
GgmlType fitted(GgmlType type, const TensorInfo& tensor) {
  if (row_fits(type, tensor)) return type;
  GgmlType fallback = type;
  switch (type) {
    case GgmlType::IQ1_S:
    case GgmlType::IQ1_M:
    case GgmlType::IQ2_XXS:
    case GgmlType::IQ2_XS:
    case GgmlType::IQ2_S:
    case GgmlType::IQ3_XXS:
    case GgmlType::IQ3_S:
    case GgmlType::IQ4_XS: fallback = GgmlType::IQ4_NL; break;
    case GgmlType::Q2_K:
    case GgmlType::Q3_K: fallback = GgmlType::Q4_0; break;
    case GgmlType::Q4_K: fallback = GgmlType::Q5_0; break;
    case GgmlType::Q5_K: fallback = GgmlType::Q5_1; break;
    case GgmlType::Q6_K: fallback = GgmlType::Q8_0; break;
    default: break;
  }
  return row_fits(fallback, tensor) ? fallback : GgmlType::F16;
}

// What the mix is walking through: the model's layers and how many value projections and
// feed-forward-down matrices it has passed, in llama.cpp's order (by block, then by name).
struct Walk {
  QuantizationStrategy quantization;
  bool falcon = false;
  // Made with an importance matrix: the i-quants always are here, and llama-quantize then spends
  // fewer extra bits on their first feed-forward-down layers.
  bool matrix = false;
  std::uint32_t head_groups = 0;  // query heads per key-value head; 0 when unknown
  bool tied = true;  // no output layer of its own: the token embedding serves as it
  int value_projections = 0;
  int value_projection = 0;
  int layers = 0;
  int ffn_down = 0;
};

// The first eighth of the layers, which several mixes give more bits.
bool first_eighth(int layer, int layers) { return layer < layers / 8; }

// The value projection's type in a K-quant or i-quant mix; `i` counts them by block.
GgmlType value_projection_type(GgmlType type, int i, const Walk& walk) {
  switch (walk.quantization) {
    case QuantizationStrategy::Q3_K_M: return i < 2 ? GgmlType::Q5_K : GgmlType::Q4_K;
    case QuantizationStrategy::IQ3_M: return GgmlType::Q4_K;
    case QuantizationStrategy::IQ4_NL:
    case QuantizationStrategy::IQ4_XS: return walk.head_groups >= 4 ? GgmlType::Q5_K : type;
    case QuantizationStrategy::Q4_K_M:
    case QuantizationStrategy::Q5_K_M: return use_more_bits(i, walk.value_projections) ? GgmlType::Q6_K : type;
    case QuantizationStrategy::Q4_K_S: return i < 4 ? GgmlType::Q5_K : type;
    default: return type;
  }
}

// The feed-forward-down type; `i` counts them by block.
GgmlType ffn_down_type(GgmlType type, int i, const Walk& walk) {
  const int n = walk.layers;
  switch (walk.quantization) {
    case QuantizationStrategy::Q3_K_M:
      if (i < n / 16) return GgmlType::Q5_K;
      return !walk.falcon || use_more_bits(i, n) ? GgmlType::Q4_K : GgmlType::Q3_K;
    case QuantizationStrategy::IQ3_M: return first_eighth(i, n) ? GgmlType::Q4_K : type;
    case QuantizationStrategy::Q4_K_M:
      if (walk.falcon) return i < n / 16 ? GgmlType::Q6_K : use_more_bits(i, n) ? GgmlType::Q5_K : GgmlType::Q4_K;
      return use_more_bits(i, n) ? GgmlType::Q6_K : type;
    case QuantizationStrategy::IQ4_NL:
    case QuantizationStrategy::IQ4_XS: return first_eighth(i, n) && !walk.matrix ? GgmlType::Q5_K : type;
    case QuantizationStrategy::Q5_K_M: return use_more_bits(i, n) ? GgmlType::Q6_K : type;
    case QuantizationStrategy::Q4_K_S: return !walk.falcon && first_eighth(i, n) ? GgmlType::Q5_K : type;
    default: return type;
  }
}

// llama-quantize's choice for a quantised tensor of a K-quant, i-quant or legacy mix, before the
// row fit.
GgmlType mixed_type(const TensorInfo& tensor, Role role, GgmlType type, Walk& walk) {
  const QuantizationStrategy q = walk.quantization;
  if (role == Role::Output || (walk.tied && role == Role::TokenEmbedding)) {
    // The output layer is the most sensitive matrix: Q6_K, or Q8_0 when already that or when its
    // rows are not whole blocks of the mix's type.
    if (walk.falcon || !row_fits(type, tensor)) return GgmlType::Q8_0;
    return type == GgmlType::Q8_0 ? type : GgmlType::Q6_K;
  }
  if (role == Role::AttentionV) return value_projection_type(type, walk.value_projection++, walk);
  if (role == Role::FfnDown) return ffn_down_type(type, walk.ffn_down++, walk);
  if (role == Role::AttentionOutput && !walk.falcon &&
      (q == QuantizationStrategy::Q3_K_M || q == QuantizationStrategy::IQ3_M)) {
    return GgmlType::Q4_K;
  }
  return type;
}

}  // namespace

std::uint32_t head_groups(const core::ModelIR& ir) {
  // llama.cpp takes a missing key-value head count as the query heads' and counts 0 groups
  // without key-value heads.
  if (!ir.attention_head_count) return 0;
  const std::uint32_t kv = ir.attention_head_count_kv.value_or(*ir.attention_head_count);
  return kv == 0 ? 0 : *ir.attention_head_count / kv;
}

std::string_view weight_source_text(WeightSource source) {
  switch (source) {
    case WeightSource::TensorInfos: return "the file's tensors";
    case WeightSource::PredictedMix: return "the file's tensors at llama-quantize's mix";
    case WeightSource::ParameterCount: return "the parameter count at the quantisation's bits per weight";
  }
  return "";
}

std::optional<std::uint32_t> gguf_file_type_of(QuantizationStrategy quantization) {
  // llama.cpp's file-type numbers.
  switch (quantization) {
    case QuantizationStrategy::F16: return 1;
    case QuantizationStrategy::Q8_0: return 7;
    case QuantizationStrategy::Q4_0: return 2;
    case QuantizationStrategy::Q4_K_M: return 15;
    case QuantizationStrategy::Q6_K: return 18;
    case QuantizationStrategy::Q5_K_M: return 17;
    case QuantizationStrategy::Q3_K_M: return 12;
    case QuantizationStrategy::Q4_K_S: return 14;
    case QuantizationStrategy::IQ4_XS: return 30;
    case QuantizationStrategy::IQ4_NL: return 25;
    case QuantizationStrategy::IQ3_M: return 27;
    // A matrix leaves the file type as it is: a file does not say how it was made.
    case QuantizationStrategy::Q4_K_M_imatrix:
    case QuantizationStrategy::Q4_K_S_imatrix:
    case QuantizationStrategy::Q3_K_M_imatrix: return gguf_file_type_of(core::plain_kind(quantization));
    case QuantizationStrategy::Int8:
    case QuantizationStrategy::Int4: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<QuantizationStrategy> source_quantization(const core::ModelIR& ir) {
  if (ir.format != core::ModelFormat::GGUF || !ir.file_type) return std::nullopt;
  // Bit 10 marks a type a converter guessed; the type is the same.
  const std::uint32_t file_type = *ir.file_type & ~1024u;
  for (std::size_t i = 0; i < core::EnumTexts<QuantizationStrategy>::texts.size(); ++i) {
    const auto q = static_cast<QuantizationStrategy>(i);
    if (gguf_file_type_of(q) == file_type) return q;
  }
  return std::nullopt;
}

std::optional<std::vector<GgmlType>> quantized_types(std::span<const TensorInfo> tensors,
                                                     QuantizationStrategy quantization,
                                                     std::optional<std::uint32_t> block_count,
                                                     std::string_view architecture, std::uint32_t head_groups) {
  if (!gguf_file_type_of(quantization)) return std::nullopt;
  Walk walk{.quantization = core::plain_kind(quantization),
            .falcon = architecture == "falcon",
            .matrix = core::needs_importance_matrix(quantization),
            .head_groups = head_groups};
  long long named_blocks = 0;
  for (const TensorInfo& t : tensors) {
    if (t.name == kOutput) walk.tied = false;
    if (role_of(t.name) == Role::AttentionV) ++walk.value_projections;
    named_blocks = std::max(named_blocks, block_of(t.name) + 1);
  }
  walk.layers = static_cast<int>(block_count ? *block_count : std::min<long long>(named_blocks, 1 << 20));

  // The counters advance in llama.cpp's order of the tensors: by block (the others first), then
  // by name.
  std::vector<std::size_t> order(tensors.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const long long block_a = block_of(tensors[a].name);
    const long long block_b = block_of(tensors[b].name);
    return block_a != block_b ? block_a < block_b : tensors[a].name < tensors[b].name;
  });

  const GgmlType base = default_type(walk.quantization);
  std::vector<GgmlType> types(tensors.size());
  for (std::size_t i : order) {
    const TensorInfo& t = tensors[i];
    if (!is_quantized_at_all(t)) {
      types[i] = t.type;
    } else if (!core::ggml_type_is_quantized(base)) {
      types[i] = base;
    } else {
      types[i] = fitted(mixed_type(t, role_of(t.name), base, walk), t);
    }
  }
  return types;
}

bool has_own_output(std::span<const TensorInfo> tensors) {
  return std::any_of(tensors.begin(), tensors.end(), [](const TensorInfo& t) { return t.name == kOutput; });
}

double bytes_per_token(std::span<const TensorInfo> tensors, std::span<const std::uint64_t> bytes) {
  const bool own_output = has_own_output(tensors);
  double total = 0.0;
  for (std::size_t i = 0; i < tensors.size() && i < bytes.size(); ++i) {
    const TensorInfo& t = tensors[i];
    double read = static_cast<double>(bytes[i]);
    if (own_output && t.name == kTokenEmbedding) {
      // A token looks up one row: the bytes over the rows (every dimension after the first).
      double rows = 1.0;
      for (std::size_t d = 1; d < t.shape.size(); ++d) rows *= static_cast<double>(t.shape[d]);
      read = rows > 0.0 ? read / rows : 0.0;
    }
    total += read;
  }
  return total;
}

namespace {

// Whether `quantization` writes the file's own tensor types: its own kind, or that kind's matrix
// twin (a matrix changes no type).
bool is_own_mix(const core::ModelIR& ir, QuantizationStrategy quantization) {
  const auto source = source_quantization(ir);
  return source && core::plain_kind(*source) == core::plain_kind(quantization);
}

}  // namespace

std::optional<std::vector<GgmlType>> model_tensor_types(const core::ModelIR& ir, QuantizationStrategy quantization) {
  if (ir.tensors.empty()) return std::nullopt;
  if (is_own_mix(ir, quantization)) {
    std::vector<GgmlType> types(ir.tensors.size());
    std::transform(ir.tensors.begin(), ir.tensors.end(), types.begin(), [](const TensorInfo& t) { return t.type; });
    return types;
  }
  return quantized_types(ir.tensors, quantization, core::block_count(ir), ir.architecture.value_or(""),
                         head_groups(ir));
}

std::optional<WeightBytes> model_weight_bytes(const core::ModelIR& ir, QuantizationStrategy quantization) {
  if (const auto types = model_tensor_types(ir, quantization)) {
    const bool own = is_own_mix(ir, quantization);
    std::vector<std::uint64_t> bytes(ir.tensors.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // Every kept tensor's rows are whole blocks of its predicted type (fitted above, or as stored).
      bytes[i] = own ? ir.tensors[i].bytes
                     : core::ggml_tensor_bytes((*types)[i], ir.tensors[i].shape).value_or(ir.tensors[i].bytes);
    }
    const double stored = std::accumulate(bytes.begin(), bytes.end(), 0.0,
                                          [](double sum, std::uint64_t b) { return sum + static_cast<double>(b); });
    return WeightBytes{.stored = stored,
                       .per_token = bytes_per_token(ir.tensors, bytes),
                       .source = own ? WeightSource::TensorInfos : WeightSource::PredictedMix};
  }
  if (!ir.param_count) return std::nullopt;
  const double flat = core::stored_weight_bytes(*ir.param_count, quantization);
  return WeightBytes{.stored = flat, .per_token = flat, .source = WeightSource::ParameterCount};
}

}  // namespace quenrith::optimizer
