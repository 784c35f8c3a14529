#include "optimizer/kernel_probe/probe_model.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/records.hpp"
#include "platform/file_write.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kGgufVersion = 3;
constexpr std::uint64_t kAlignment = 32;
enum ValueType : std::uint32_t { U32 = 4, I32 = 5, F32 = 6, String = 8, Array = 9 };
enum TensorType : std::uint32_t { TensorF32 = 0, TensorF16 = 1 };
constexpr std::uint32_t kFileTypeMostlyF16 = 1;

// The little-endian bytes of a GGUF file, built in memory up to the tensor data.
class Bytes {
 public:
  template <class T>
  void put(T value) {
    // Every machine llama.cpp runs on is little-endian, as GGUF is.
    const auto* raw = reinterpret_cast<const char*>(&value);
    text_.append(raw, sizeof(T));
  }
  void put_string(std::string_view s) {
    put<std::uint64_t>(s.size());
    text_.append(s);
  }
  void key(std::string_view name, ValueType type) {
    put_string(name);
    put<std::uint32_t>(type);
  }
  void pad() { text_.append((kAlignment - text_.size() % kAlignment) % kAlignment, '\0'); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Tensor {
  std::string name;
  std::vector<std::uint64_t> dims;  // innermost first
  TensorType type;
  std::uint64_t bytes() const {
    std::uint64_t n = type == TensorF32 ? 4 : 2;
    for (std::uint64_t d : dims) n *= d;
    return n;
  }
};

std::vector<Tensor> tensors_of(const ProbeShape& shape) {
  const std::uint64_t width = shape.width;
  const std::uint64_t kv_width = static_cast<std::uint64_t>(shape.kv_heads) * (shape.width / shape.heads);
  std::vector<Tensor> tensors{{"token_embd.weight", {width, shape.vocabulary}, TensorF16}};
  for (std::uint32_t b = 0; b < shape.blocks; ++b) {
    const std::string blk = fmt::format("blk.{}.", b);
    // Norms stay F32, as llama.cpp's converters write them.
    tensors.push_back({blk + "attn_norm.weight", {width}, TensorF32});
    tensors.push_back({blk + "attn_q.weight", {width, width}, TensorF16});
    tensors.push_back({blk + "attn_k.weight", {width, kv_width}, TensorF16});
    tensors.push_back({blk + "attn_v.weight", {width, kv_width}, TensorF16});
    tensors.push_back({blk + "attn_output.weight", {width, width}, TensorF16});
    tensors.push_back({blk + "ffn_norm.weight", {width}, TensorF32});
    tensors.push_back({blk + "ffn_gate.weight", {width, shape.feed_forward}, TensorF16});
    tensors.push_back({blk + "ffn_up.weight", {width, shape.feed_forward}, TensorF16});
    tensors.push_back({blk + "ffn_down.weight", {shape.feed_forward, width}, TensorF16});
  }
  tensors.push_back({"output_norm.weight", {width}, TensorF32});
  tensors.push_back({"output.weight", {width, shape.vocabulary}, TensorF16});
  return tensors;
}

std::string header_of(const ProbeShape& shape, const std::vector<Tensor>& tensors) {
  std::vector<std::string> tokens{"<unk>", "<s>", "</s>"};
  for (int b = 0; b < 256; ++b) tokens.push_back(fmt::format("<0x{:02X}>", b));

  Bytes out;
  out.put<std::uint32_t>(0x46554747);  // "GGUF"
  out.put<std::uint32_t>(kGgufVersion);
  out.put<std::uint64_t>(tensors.size());
  out.put<std::uint64_t>(17);  // metadata entries below
  out.key("general.architecture", String), out.put_string("llama");
  out.key("general.name", String), out.put_string("kernel-probe");
  out.key("general.file_type", U32), out.put<std::uint32_t>(kFileTypeMostlyF16);
  out.key("llama.context_length", U32), out.put<std::uint32_t>(2048);
  out.key("llama.embedding_length", U32), out.put<std::uint32_t>(shape.width);
  out.key("llama.block_count", U32), out.put<std::uint32_t>(shape.blocks);
  out.key("llama.feed_forward_length", U32), out.put<std::uint32_t>(shape.feed_forward);
  out.key("llama.attention.head_count", U32), out.put<std::uint32_t>(shape.heads);
  out.key("llama.attention.head_count_kv", U32), out.put<std::uint32_t>(shape.kv_heads);
  out.key("llama.rope.dimension_count", U32), out.put<std::uint32_t>(shape.width / shape.heads);
  out.key("llama.attention.layer_norm_rms_epsilon", F32), out.put<float>(1e-5f);
  out.key("tokenizer.ggml.model", String), out.put_string("llama");
  out.key("tokenizer.ggml.tokens", Array), out.put<std::uint32_t>(String), out.put<std::uint64_t>(tokens.size());
  for (const std::string& t : tokens) out.put_string(t);
  out.key("tokenizer.ggml.scores", Array), out.put<std::uint32_t>(F32), out.put<std::uint64_t>(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) out.put<float>(0.0f);
  out.key("tokenizer.ggml.token_type", Array), out.put<std::uint32_t>(I32), out.put<std::uint64_t>(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) out.put<std::int32_t>(i < 3 ? (i == 0 ? 2 : 3) : 6);
  out.key("tokenizer.ggml.bos_token_id", U32), out.put<std::uint32_t>(1);
  out.key("tokenizer.ggml.eos_token_id", U32), out.put<std::uint32_t>(2);

  std::uint64_t offset = 0;
  for (const Tensor& t : tensors) {
    out.put_string(t.name);
    out.put<std::uint32_t>(static_cast<std::uint32_t>(t.dims.size()));
    for (std::uint64_t d : t.dims) out.put<std::uint64_t>(d);
    out.put<std::uint32_t>(t.type);
    out.put<std::uint64_t>(offset);
    offset += (t.bytes() + kAlignment - 1) / kAlignment * kAlignment;
  }
  out.pad();
  return out.text();
}

// Half-precision weights of spread about 0.02, from a fixed xorshift sequence: the exponent and
// mantissa bits of numbers between 2^-7 and 2^-5 with random signs.
std::vector<std::uint16_t> random_halves(std::size_t count) {
  std::vector<std::uint16_t> halves(count);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::uint16_t& h : halves) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    const auto bits = static_cast<std::uint16_t>(state);
    const std::uint16_t exponent = 8 + (bits & 1);  // 2^-7 or 2^-6 (bias 15)
    h = static_cast<std::uint16_t>((bits & 0x8000) | (exponent << 10) | ((bits >> 1) & 0x3FF));
  }
  return halves;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

core::Error write_error(const fs::path& path, int error) {
  return core::Error(fmt::format("{}: {}", core::display_path(path), std::generic_category().message(error)));
}

}  // namespace

std::uint64_t ProbeShape::weight_count() const {
  std::uint64_t count = 0;
  for (const Tensor& t : tensors_of(*this)) count += t.bytes() / (t.type == TensorF32 ? 4 : 2);
  return count;
}

ProbeShape probe_shape(std::uint64_t target_bytes) {
  ProbeShape shape;
  const std::uint64_t one = shape.weight_count();
  ProbeShape two = shape;
  two.blocks = 2;
  const std::uint64_t per_block = two.weight_count() - one;
  const std::uint64_t target_weights = (target_bytes + 1) / 2;  // F16, rounded up
  const std::uint64_t beyond_one = target_weights > one ? target_weights - one : 0;
  shape.blocks = static_cast<std::uint32_t>(1 + (beyond_one + per_block - 1) / per_block);
  return shape;
}

core::Result<void> write_probe_model(const fs::path& path, const ProbeShape& shape) {
  auto temporary = platform::reserve_temporary_beside(path);
  if (!temporary) return core::fail(temporary.error());
  const std::vector<Tensor> tensors = tensors_of(shape);
  const std::string header = header_of(shape, tensors);
  const std::vector<std::uint16_t> halves = random_halves(1u << 20);
  const std::vector<float> ones(shape.width, 1.0f);
  const std::string padding(kAlignment, '\0');

  const auto written = [&]() -> core::Result<void> {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(temporary->c_str(), "wb"));
    if (!file) return core::fail(write_error(*temporary, errno));
    const auto put = [&](const void* data, std::size_t size) { return std::fwrite(data, 1, size, file.get()) == size; };
    bool ok = put(header.data(), header.size());
    for (const Tensor& t : tensors) {
      if (!ok) break;
      std::uint64_t left = t.bytes();
      if (t.type == TensorF32) {
        ok = put(ones.data(), left);
      } else {
        // The same random run repeats through the tensor: its values do not change the kernels' time.
        while (ok && left > 0) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, halves.size() * 2));
          ok = put(halves.data(), n);
          left -= n;
        }
      }
      if (ok) ok = put(padding.data(), (kAlignment - t.bytes() % kAlignment) % kAlignment);
    }
    const int error = errno;
    if (!ok || std::fflush(file.get()) != 0) return core::fail(write_error(*temporary, ok ? errno : error));
    if (std::fclose(file.release()) != 0) return core::fail(write_error(*temporary, errno));
    return {};
  }();
  std::error_code ec;
  if (written) fs::rename(*temporary, path, ec);
  if (!written || ec) {
    const int rename_error = ec.value();
    fs::remove(*temporary, ec);
    return written ? core::fail(write_error(path, rename_error)) : written;
  }
  return {};
}

}  // namespace quenrith::optimizer
