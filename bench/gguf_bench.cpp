// GGUF reader benchmark: parse_gguf on the metadata and tensor infos of a large-vocabulary model
// against one plain sequential read of the same bytes.
//
// The file is generated in a temporary directory: the llama keys, a 256,000-token vocabulary
// (token strings, f32 scores, i32 token types), 250,000 merges and the 291 tensor infos of a
// 9-billion-parameter model, whose element counts give the parameter count. Both figures are the
// best of several runs with the file in the page cache, so they compare the reader's own cost
// with the cost of merely bringing the bytes in. The reader should stay within 2x of the plain read;
// the exit status is 1 when it does not, or when the parse or the read goes wrong.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/best_of.hpp"
#include "core/edition.hpp"
#include "model-ir/gguf_reader.hpp"
#include "tests/kit/gguf_bytes.hpp"
#include "tests/kit/temp_dir.hpp"

namespace {

using quenrith::bench::best_ms;

using quenrith::testing::GgufBytes;
using T = quenrith::model_ir::GgufValueType;

constexpr int kTokens = 256'000;
constexpr int kTensors = 291;
constexpr int kBlocks = 32;
constexpr int kMerges = 250'000;
constexpr int kRuns = 30;
constexpr double kTarget = 2.0;

// Token-like text of 1 to 16 bytes, some with the word-start marker, from a fixed sequence.
std::string token_text(std::uint64_t& state) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  const auto bits = state >> 33;
  std::string text = (bits & 1) ? "\xe2\x96\x81" : "";
  const std::size_t length = 1 + (bits >> 1) % 13;
  for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + (bits >> (4 + i)) % 26));
  return text;
}

std::string llama_metadata() {
  GgufBytes w;
  w.header(20, 3, kTensors)
      .kv_str("general.architecture", "llama")
      .kv_str("general.name", "bench-model")
      .kv("llama.context_length", T::Uint32, 8192)
      .kv("llama.embedding_length", T::Uint32, 4096)
      .kv("llama.block_count", T::Uint32, 32)
      .kv("llama.feed_forward_length", T::Uint32, 14336)
      .kv("llama.rope.dimension_count", T::Uint32, 128)
      .kv("llama.attention.head_count", T::Uint32, 32)
      .kv("llama.attention.head_count_kv", T::Uint32, 8)
      .kv("llama.attention.layer_norm_rms_epsilon", T::Float32, 0x3727c5ac)
      .kv("general.file_type", T::Uint32, 15)
      .kv_str("tokenizer.ggml.model", "gpt2");

  std::uint64_t state = 42;
  w.kv_array("tokenizer.ggml.tokens", T::String, kTokens);
  for (int i = 0; i < kTokens; ++i) w.str(token_text(state));
  w.kv_array("tokenizer.ggml.scores", T::Float32, kTokens);
  for (int i = 0; i < kTokens; ++i) w.u32(0xc2000000u + static_cast<std::uint32_t>(i));
  w.kv_array("tokenizer.ggml.token_type", T::Int32, kTokens);
  for (int i = 0; i < kTokens; ++i) w.le(std::int32_t{i < 256 ? 3 : 1});
  w.kv_array("tokenizer.ggml.merges", T::String, kMerges);
  for (int i = 0; i < kMerges; ++i) w.str(token_text(state) + " " + token_text(state));

  w.kv("tokenizer.ggml.bos_token_id", T::Uint32, 128000)
      .kv("tokenizer.ggml.eos_token_id", T::Uint32, 128001)
      .kv_str("tokenizer.chat_template", std::string(4000, 'x'))
      .kv("general.quantization_version", T::Uint32, 2);
  return std::move(w.bytes);
}

struct TensorInfos {
  std::string bytes;
  std::uint64_t elements = 0;
};

// The tensors of a 32-block model of width 4096 with 8 KV heads: embeddings, output and 9 per
// block, F16 at made-up offsets.
TensorInfos llama_tensor_infos() {
  const std::int64_t width = 4096, kv_width = 1024, feed_forward = 14336, vocabulary = kTokens;
  GgufBytes w;
  std::uint64_t elements = 0;
  const auto tensor = [&](const std::string& name, const std::vector<std::int64_t>& dimensions) {
    std::uint64_t count = 1;
    for (const std::int64_t dimension : dimensions) count *= static_cast<std::uint64_t>(dimension);
    w.tensor(name, dimensions, 1, elements * 2);  // F16
    elements += count;
  };
  tensor("token_embd.weight", {width, vocabulary});
  for (int b = 0; b < kBlocks; ++b) {
    const std::string block = fmt::format("blk.{}.", b);
    tensor(block + "attn_norm.weight", {width});
    tensor(block + "attn_q.weight", {width, width});
    tensor(block + "attn_k.weight", {width, kv_width});
    tensor(block + "attn_v.weight", {width, kv_width});
    tensor(block + "attn_output.weight", {width, width});
    tensor(block + "ffn_norm.weight", {width});
    tensor(block + "ffn_gate.weight", {width, feed_forward});
    tensor(block + "ffn_up.weight", {width, feed_forward});
    tensor(block + "ffn_down.weight", {feed_forward, width});
  }
  tensor("output_norm.weight", {width});
  tensor("output.weight", {width, vocabulary});
  return {std::move(w.bytes), elements};
}

}  // namespace

int main() {
  const quenrith::testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "bench.gguf";

  const TensorInfos tensors = llama_tensor_infos();
  const std::string metadata = llama_metadata() + tensors.bytes;
  {
    std::ofstream out(path, std::ios::binary);
    out.write(metadata.data(), static_cast<std::streamsize>(metadata.size()));
    // A stretch of tensor data after the tensor infos, which neither side reads.
    out.write(std::string(1 << 20, '\0').data(), 1 << 20);
  }

  int status = 0;
  auto parsed = quenrith::model_ir::parse_gguf(path, quenrith::core::kCurrentEdition);
  if (!parsed || parsed->kv_cache_size_mb != 1024.0 || parsed->attention_head_count_kv != 8u ||
      parsed->param_count != tensors.elements) {
    fmt::print(stderr, "unexpected parse result: {}\n",
               parsed ? "wrong figures" : parsed.error().chain_text());
    status = 1;
  }

  std::vector<char> buffer(metadata.size());
  bool read_ok = true;
  const auto plain_read = [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t done = 0;
    while (fd >= 0 && done < buffer.size()) {
      const ssize_t got = ::read(fd, buffer.data() + done, buffer.size() - done);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    if (fd >= 0) ::close(fd);
    read_ok = read_ok && done == buffer.size();
  };
  const auto parse = [&] {
    auto result = quenrith::model_ir::parse_gguf(path, quenrith::core::kCurrentEdition);
    if (!result) status = 1;
  };

  // Once each to bring the file into the page cache.
  plain_read();
  parse();
  const double read_ms = best_ms(kRuns, plain_read);
  const double parse_ms = best_ms(kRuns, parse);
  if (!read_ok) {
    fmt::print(stderr, "the plain read came up short\n");
    status = 1;
  }

  const double ratio = parse_ms / read_ms;
#ifndef __OPTIMIZE__
  fmt::print("note: built without optimisation\n");
#endif
  fmt::print("metadata and tensor infos: {:.1f} MiB, {} tokens, {} merges, {} tensors of {} parameters\n",
             static_cast<double>(metadata.size()) / (1 << 20), kTokens, kMerges, kTensors, tensors.elements);
  fmt::print("plain read:  {:8.3f} ms (best of {})\n", read_ms, kRuns);
  fmt::print("parse_gguf:  {:8.3f} ms (best of {})\n", parse_ms, kRuns);
  fmt::print("ratio:       {:8.2f}x (target {:.1f}x: {})\n", ratio, kTarget,
             ratio <= kTarget ? "met" : "missed");
  if (ratio > kTarget) status = 1;

  return status;
}
