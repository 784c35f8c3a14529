/*
 * Generates llama models of random weights as GGUF files, sized to a byte target. A ProbeShape
 * expands into an ordered tensor list, first as F16 and F32 sources, then with the types of a
 * quantisation's mix. probe_shape adds blocks until that list is large enough, and
 * write_probe_model turns the same list into a header and the data behind it. The list's order and
 * byte counts fix both the offsets in the header and the positions of the data, so the two sides
 * must round sizes alike. Data is streamed in chunks to a temporary file, which takes the final
 * name only once complete.
 */
#include "optimizer/kernel_probe/probe_model.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/ggml_type.hpp"
#include "core/records.hpp"
#include "core/text_format.hpp"
#include "optimizer/prediction/quantized_size.hpp"
#include "platform/file_write.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kGgufVersion = 3;
// GGUF's default alignment. The header writes no general.alignment key, so readers assume 32;
// another value here would need that key as well.
constexpr std::uint64_t kAlignment = 32;
// GGUF's numbers for metadata value types. The enum is unscoped so that a value converts directly
// to the 32-bit field it is written as.
enum ValueType : std::uint32_t { U32 = 4, I32 = 5, F32 = 6, String = 8, Array = 9 };
using core::GgmlType;
// Far beyond any cache; a target that needs more is not a probe's.
constexpr std::uint32_t kMostBlocks = 4096;

// The little-endian bytes of a GGUF file, built in memory up to the tensor data.
class Bytes {
 public:
  // Callers spell out T, because the field's width is part of the format: one value of the wrong
  // size shifts everything after it.
  template <class T>
  void put(T value) {
    // Every machine llama.cpp runs on is little-endian, as GGUF is.
    const auto* raw = reinterpret_cast<const char*>(&value);
    text_.append(raw, sizeof(T));
  }
  // A GGUF string is a 64-bit length followed by the bytes, with no terminator.
  void put_string(std::string_view s) {
    put<std::uint64_t>(s.size());
    text_.append(s);
  }
  // Writes only the name and the type; the caller must put a value of exactly that type next.
  void key(std::string_view name, ValueType type) {
    put_string(name);
    put<std::uint32_t>(type);
  }
  // The outer modulo keeps an aligned text as it is: 70 bytes gain 26, while 64 gain none instead
  // of 32.
  void pad() { text_.append((kAlignment - text_.size() % kAlignment) % kAlignment, '\0'); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The tensors as a converter writes them: F16 matrices, F32 norms; dimensions innermost first.
std::vector<core::TensorInfo> source_tensors(const ProbeShape& shape) {
  const std::uint64_t width = shape.width;
  // With the default shape, 4 heads of 1024 / 16 = 64 give keys and values 256 rows.
  const std::uint64_t kv_width = static_cast<std::uint64_t>(shape.kv_heads) * (shape.width / shape.heads);
  std::vector<core::TensorInfo> tensors;
  const auto add = [&](std::string name, std::vector<std::uint64_t> dims) {
    // One dimension means a norm. These types are provisional: ProbeShape::tensors replaces them,
    // using this list as the input of the mix.
    const GgmlType type = dims.size() == 1 ? GgmlType::F32 : GgmlType::F16;
    const std::uint64_t bytes = core::ggml_tensor_bytes(type, dims).value_or(0);
    tensors.push_back({.name = std::move(name), .type = type, .shape = std::move(dims), .bytes = bytes});
  };
  add("token_embd.weight", {width, shape.vocabulary});
  for (std::uint32_t b = 0; b < shape.blocks; ++b) {
    const std::string blk = fmt::format("blk.{}.", b);
    add(blk + "attn_norm.weight", {width});
    add(blk + "attn_q.weight", {width, width});
    add(blk + "attn_k.weight", {width, kv_width});
    add(blk + "attn_v.weight", {width, kv_width});
    add(blk + "attn_output.weight", {width, width});
    add(blk + "ffn_norm.weight", {width});
    add(blk + "ffn_gate.weight", {width, shape.feed_forward});
    add(blk + "ffn_up.weight", {width, shape.feed_forward});
    add(blk + "ffn_down.weight", {shape.feed_forward, width});
  }
  add("output_norm.weight", {width});
  add("output.weight", {width, shape.vocabulary});
  return tensors;
}

// Where each block of a quantised type keeps its half-precision scales (llama.cpp's block
// layouts); the other bytes are quants, any value of which is valid.
struct BlockLayout {
  std::uint32_t bytes = 0;
  std::vector<std::uint32_t> halves;  // offsets of the scales
};

// Gives nullopt for F16 and F32, which have no blocks, and for types not listed, which
// write_probe_model refuses. A new type needs the exact offset of each half-precision scale.
std::optional<BlockLayout> block_layout(GgmlType type) {
  std::vector<std::uint32_t> halves;
  switch (type) {
    case GgmlType::Q4_0:
    case GgmlType::Q5_0:
    case GgmlType::Q8_0: halves = {0}; break;
    case GgmlType::Q4_1:
    case GgmlType::Q5_1:
    case GgmlType::Q4_K:
    case GgmlType::Q5_K: halves = {0, 2}; break;
    // The scales do not always lead the block: Q2_K has 16 bytes of small scales and 64 of quants
    // before its two halves, hence 80 and 82.
    case GgmlType::Q2_K: halves = {80, 82}; break;
    case GgmlType::Q3_K: halves = {108}; break;
    case GgmlType::Q6_K: halves = {208}; break;
    // The i-quants' quants index tables of values or grid points, every index within them.
    case GgmlType::IQ4_NL:
    case GgmlType::IQ4_XS:
    case GgmlType::IQ3_S: halves = {0}; break;
    default: return std::nullopt;
  }
  const auto bytes = static_cast<std::uint32_t>(core::ggml_type_size(type).block_bytes);
  return BlockLayout{bytes, std::move(halves)};
}

// A scale of 2^-10: normal, so no kernel meets a subnormal, an infinity or a NaN.
constexpr std::uint16_t kScaleHalf = 0x1400;

// A fixed xorshift sequence, continued through the whole file so that no two matrices share
// their bytes.
class RandomBits {
 public:
  // Xorshift needs a state other than zero, since zero would yield only zeros; from the seed below
  // it never gets there.
  std::uint64_t next() {
    state_ ^= state_ << 13, state_ ^= state_ >> 7, state_ ^= state_ << 17;
    return state_;
  }
  // Half-precision weights of spread about 0.02: the exponent and mantissa bits of numbers
  // between 2^-7 and 2^-5 with random signs.
  std::uint16_t weight_half() {
    // Sign, exponent and mantissa use separate bits of the draw: bit 15, bit 0 and bits 1 to 10. A
    // draw of 0x8001 gives exponent 9 and mantissa 0, that is -2^-6.
    const auto bits = static_cast<std::uint16_t>(next());
    const std::uint16_t exponent = 8 + (bits & 1);  // 2^-7 or 2^-6 (bias 15)
    return static_cast<std::uint16_t>((bits & 0x8000) | (exponent << 10) | ((bits >> 1) & 0x3FF));
  }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// The next `bytes` of a tensor of `type` into `out` (whole blocks or, for F16 and F32, whole
// elements).
void fill(GgmlType type, const BlockLayout* layout, RandomBits& random, std::span<char> out) {
  if (type == GgmlType::F32) {
    const float one = 1.0f;  // norms: ones, as a fresh model's
    for (std::size_t i = 0; i + sizeof one <= out.size(); i += sizeof one) std::memcpy(out.data() + i, &one, sizeof one);
    return;
  }
  if (type == GgmlType::F16) {
    for (std::size_t i = 0; i + 2 <= out.size(); i += 2) {
      const std::uint16_t h = random.weight_half();
      std::memcpy(out.data() + i, &h, 2);
    }
    return;
  }
  // From here the type is quantised, so `layout` must not be null, and `out` must start on a block
  // boundary for the scales to land in place.
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    const std::uint64_t bits = random.next();
    std::memcpy(out.data() + i, &bits, 8);
  }
  // The last bytes that do not fill a word take one draw each: 1048572 bytes are 131071 words and
  // 4 single bytes.
  for (std::size_t i = out.size() / 8 * 8; i < out.size(); ++i) out[i] = static_cast<char>(random.next());
  // The scales go in after the random bytes, which cover whole blocks and could otherwise leave an
  // infinity or a NaN there.
  for (std::size_t block = 0; block + layout->bytes <= out.size(); block += layout->bytes) {
    for (const std::uint32_t offset : layout->halves) std::memcpy(out.data() + block + offset, &kScaleHalf, 2);
  }
}

std::string header_of(const ProbeShape& shape, const std::vector<core::TensorInfo>& tensors, std::uint32_t file_type) {
  // 3 control tokens and 256 byte tokens make 259, which has to equal the shape's vocabulary, the
  // row count of the embedding and output matrices.
  std::vector<std::string> tokens{"<unk>", "<s>", "</s>"};
  for (int b = 0; b < 256; ++b) tokens.push_back(fmt::format("<0x{:02X}>", b));

  Bytes out;
  out.put<std::uint32_t>(0x46554747);  // "GGUF"
  out.put<std::uint32_t>(kGgufVersion);
  out.put<std::uint64_t>(tensors.size());
  // A reader takes exactly this many entries before the tensor list, so adding or dropping a key
  // means changing the number too.
  out.put<std::uint64_t>(17);  // metadata entries below
  out.key("general.architecture", String), out.put_string("llama");
  out.key("general.name", String), out.put_string("kernel-probe");
  out.key("general.file_type", U32), out.put<std::uint32_t>(file_type);
  out.key("llama.context_length", U32), out.put<std::uint32_t>(2048);
  out.key("llama.embedding_length", U32), out.put<std::uint32_t>(shape.width);
  out.key("llama.block_count", U32), out.put<std::uint32_t>(shape.blocks);
  out.key("llama.feed_forward_length", U32), out.put<std::uint32_t>(shape.feed_forward);
  out.key("llama.attention.head_count", U32), out.put<std::uint32_t>(shape.heads);
  out.key("llama.attention.head_count_kv", U32), out.put<std::uint32_t>(shape.kv_heads);
  out.key("llama.rope.dimension_count", U32), out.put<std::uint32_t>(shape.width / shape.heads);
  out.key("llama.attention.layer_norm_rms_epsilon", F32), out.put<float>(1e-5f);
  out.key("tokenizer.ggml.model", String), out.put_string("llama");
  // An array is written as its element type, its 64-bit count, then the bare elements. Tokens,
  // scores and types run in parallel, so all three use the same count.
  out.key("tokenizer.ggml.tokens", Array), out.put<std::uint32_t>(String), out.put<std::uint64_t>(tokens.size());
  for (const std::string& t : tokens) out.put_string(t);
  out.key("tokenizer.ggml.scores", Array), out.put<std::uint32_t>(F32), out.put<std::uint64_t>(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) out.put<float>(0.0f);
  out.key("tokenizer.ggml.token_type", Array), out.put<std::uint32_t>(I32), out.put<std::uint64_t>(tokens.size());
  // Token types in llama.cpp's numbering: 2 unknown for "<unk>", 3 control for "<s>" and "</s>", 6
  // byte for the rest.
  for (std::size_t i = 0; i < tokens.size(); ++i) out.put<std::int32_t>(i < 3 ? (i == 0 ? 2 : 3) : 6);
  out.key("tokenizer.ggml.bos_token_id", U32), out.put<std::uint32_t>(1);
  out.key("tokenizer.ggml.eos_token_id", U32), out.put<std::uint32_t>(2);

  // Offsets count from the start of the tensor data, not of the file. Each advances by the size
  // rounded up to 32, so a tensor of 100 bytes moves the next by 128; write_probe_model pads the
  // data the same way.
  std::uint64_t offset = 0;
  for (const core::TensorInfo& t : tensors) {
    out.put_string(t.name);
    out.put<std::uint32_t>(static_cast<std::uint32_t>(t.shape.size()));
    for (std::uint64_t d : t.shape) out.put<std::uint64_t>(d);
    // The enum's value goes out unchanged, so GgmlType has to carry ggml's own type numbers.
    out.put<std::uint32_t>(static_cast<std::uint32_t>(t.type));
    out.put<std::uint64_t>(offset);
    offset += (t.bytes + kAlignment - 1) / kAlignment * kAlignment;
  }
  // The data section begins at the next aligned position, and the writer appends tensor data
  // directly to this text.
  out.pad();
  return out.text();
}

// Closes the file on the early error returns, where an error is already on its way and the result
// of closing adds nothing.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

core::Error write_error(const fs::path& path, int error) {
  return core::Error(fmt::format("{}: {}", core::display_path(path), std::generic_category().message(error)));
}

}  // namespace

std::vector<core::TensorInfo> ProbeShape::tensors(core::QuantizationStrategy quantization,
                                                 std::optional<GgmlType> matrices) const {
  std::vector<core::TensorInfo> tensors = source_tensors(*this);
  // The mix is worked out even when `matrices` is given, so a quantisation without one yields an
  // empty list in either case.
  const auto types = quantized_types(tensors, quantization, blocks, "llama", heads / kv_heads);
  if (!types) return {};
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    // `matrices` overrides only tensors of two dimensions; norms keep the type the mix gave them.
    tensors[i].type = matrices && tensors[i].shape.size() > 1 ? *matrices : (*types)[i];
    // A size that cannot be computed becomes 0, which write_probe_model reports as an error.
    tensors[i].bytes = core::ggml_tensor_bytes(tensors[i].type, tensors[i].shape).value_or(0);
  }
  return tensors;
}

// Counts elements from the source shapes, so the result is the same at every quantisation. The
// default shape with one block has 15737856.
std::uint64_t ProbeShape::weight_count() const {
  std::uint64_t count = 0;
  for (const core::TensorInfo& t : source_tensors(*this)) {
    count += std::accumulate(t.shape.begin(), t.shape.end(), std::uint64_t{1}, std::multiplies<>());
  }
  return count;
}

// Leaves out the header and the padding between tensors, so a file is somewhat larger than this
// sum.
std::uint64_t tensor_bytes(const std::vector<core::TensorInfo>& tensors) {
  return std::accumulate(tensors.begin(), tensors.end(), std::uint64_t{0},
                         [](std::uint64_t sum, const core::TensorInfo& t) { return sum + t.bytes; });
}

ProbeShape probe_shape(std::uint64_t target_bytes, core::QuantizationStrategy quantization,
                       std::optional<GgmlType> matrices) {
  ProbeShape shape;
  // The mix depends on each block's place among the blocks, so the count is found by trying.
  for (; shape.blocks < kMostBlocks; ++shape.blocks) {
    // At F16 a default block adds 30416896 bytes to the 1064960 outside the blocks, so a target of
    // 100000000 stops at 4 blocks. An empty list sums to 0 and runs to the limit for any positive
    // target; the error then comes from write_probe_model.
    if (tensor_bytes(shape.tensors(quantization, matrices)) >= target_bytes) break;
  }
  return shape;
}

core::Result<void> write_probe_model(const fs::path& path, const ProbeShape& shape,
                                     core::QuantizationStrategy quantization, std::optional<GgmlType> matrices) {
  const std::vector<core::TensorInfo> tensors = shape.tensors(quantization, matrices);
  // llama.cpp's file-type number of a model of Q5_0 matrices; the others are the quantisation's.
  constexpr std::uint32_t kMostlyQ5_0 = 8;
  const auto file_type = matrices == GgmlType::Q5_0 ? std::optional<std::uint32_t>(kMostlyQ5_0)
                                                    : gguf_file_type_of(quantization);
  std::vector<std::optional<BlockLayout>> layouts;
  for (const core::TensorInfo& t : tensors) {
    // `layouts` stays index for index with `tensors`. Checking every type here means a refusal
    // leaves no file behind, and fill never gets a null layout for a quantised type.
    layouts.push_back(block_layout(t.type));
    const bool plain = t.type == GgmlType::F16 || t.type == GgmlType::F32;
    if ((!plain && !layouts.back()) || t.bytes == 0) {
      return core::fail(fmt::format("no probe model at {}: no layout for {}", core::to_text(quantization), t.name));
    }
  }
  if (tensors.empty() || !file_type) return core::fail(fmt::format("no probe model at {}", core::to_text(quantization)));
  // Placed beside the target so that the final rename stays within one folder.
  auto temporary = platform::reserve_temporary_beside(path);
  if (!temporary) return core::fail(temporary.error());
  const std::string header = header_of(shape, tensors, *file_type);
  const std::string padding(kAlignment, '\0');

  const auto written = [&]() -> core::Result<void> {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(temporary->c_str(), "wb"));
    if (!file) return core::fail(write_error(*temporary, errno));
    const auto put = [&](const void* data, std::size_t size) { return std::fwrite(data, 1, size, file.get()) == size; };
    bool ok = put(header.data(), header.size());
    RandomBits random;
    std::vector<char> chunk;
    for (std::size_t i = 0; ok && i < tensors.size(); ++i) {
      const core::TensorInfo& t = tensors[i];
      const BlockLayout* layout = layouts[i] ? &*layouts[i] : nullptr;
      // Whole blocks per chunk of about a mebibyte.
      const std::uint64_t unit = layout ? layout->bytes : 4;
      // Rounded down to whole units so no block straddles two chunks: at Q8_0's 34 bytes, 30840
      // blocks make 1048560. The maximum keeps at least one unit, as a chunk of 0 would never
      // reduce `left`.
      const std::uint64_t chunk_bytes = std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / unit) * unit;
      for (std::uint64_t left = t.bytes; ok && left > 0;) {
        chunk.resize(static_cast<std::size_t>(std::min(left, chunk_bytes)));
        fill(t.type, layout, random, chunk);
        ok = put(chunk.data(), chunk.size());
        left -= chunk.size();
      }
      // Must match the rounding of the offsets in header_of, or every later tensor would be read
      // from the wrong place.
      if (ok) ok = put(padding.data(), (kAlignment - t.bytes % kAlignment) % kAlignment);
    }
    const int error = errno;
    // A failed write reports the errno saved above; if the writes went through and the flush
    // failed, errno is the newer and right one.
    if (!ok || std::fflush(file.get()) != 0) return core::fail(write_error(*temporary, ok ? errno : error));
    // Closing can still report a failed write, so its result counts. release() gives up ownership
    // first, which prevents a second close by the deleter.
    if (std::fclose(file.release()) != 0) return core::fail(write_error(*temporary, errno));
    return {};
  }();
  std::error_code ec;
  // Runs after the lambda has closed the file on every path; `path` is untouched until the
  // contents are complete.
  if (written) fs::rename(*temporary, path, ec);
  if (!written || ec) {
    // Saved because the removal below reuses `ec` and would overwrite the reason the rename
    // failed.
    const int rename_error = ec.value();
    fs::remove(*temporary, ec);
    return written ? core::fail(write_error(path, rename_error)) : written;
  }
  return {};
}

}  // namespace quenrith::optimizer
