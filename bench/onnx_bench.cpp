// ONNX reader benchmark: parse_onnx on a model with about 1 GiB of initializer data, against one
// plain sequential read of the same file, and the reader's peak memory growth.
//
// The model is written by hand into a temporary directory, shaped like an exported decoder:
// an embedding table and 14 blocks of attention and feed-forward weights held as raw_data, a
// few hundred nodes with attributes, and typed graph inputs and outputs. Times are the best of
// several runs with the file in the page cache. The reader maps the file and passes over tensor
// bytes, so it should take under a tenth of the plain read and grow the peak resident set by
// under 64 MiB; the exit status is 1 when it misses either, or when the parse or the read goes
// wrong.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/best_of.hpp"
#include "core/edition.hpp"
#include "model-ir/onnx_reader.hpp"
#include "tests/kit/protobuf_bytes.hpp"
#include "tests/kit/temp_dir.hpp"

namespace {

using quenrith::bench::best_ms;

using namespace quenrith::testing::protobuf;

constexpr std::int64_t kHidden = 1024;
constexpr std::int64_t kFeedForward = 4096;
constexpr std::int64_t kVocabulary = 32000;
constexpr int kBlocks = 14;
constexpr int kRuns = 7;
constexpr double kTimeTarget = 0.1;
constexpr double kMemoryTargetMiB = 64.0;

struct Weight {
  std::string name;
  std::vector<std::int64_t> dims;
  std::uint64_t elements() const {
    std::uint64_t count = 1;
    for (std::int64_t dim : dims) count *= static_cast<std::uint64_t>(dim);
    return count;
  }
  std::uint64_t raw_bytes() const { return elements() * 4; }  // float32
  // The TensorProto up to, not including, its raw_data field.
  std::string header() const {
    std::string dim_list;
    for (std::int64_t dim : dims) dim_list += varint(static_cast<std::uint64_t>(dim));
    return len_field(1, dim_list)  // dims, packed
           + varint_field(2, 1)    // data_type FLOAT
           + len_field(8, name);
  }
  std::uint64_t tensor_size() const { return header().size() + 1 + varint_size(raw_bytes()) + raw_bytes(); }
};

std::vector<Weight> decoder_weights() {
  std::vector<Weight> weights{{"embed_tokens.weight", {kVocabulary, kHidden}}};
  for (int block = 0; block < kBlocks; ++block) {
    const std::string prefix = fmt::format("layers.{}.", block);
    for (const char* name : {"q_proj", "k_proj", "v_proj", "o_proj"})
      weights.push_back({prefix + "self_attn." + name + ".weight", {kHidden, kHidden}});
    weights.push_back({prefix + "mlp.gate_proj.weight", {kFeedForward, kHidden}});
    weights.push_back({prefix + "mlp.up_proj.weight", {kFeedForward, kHidden}});
    weights.push_back({prefix + "mlp.down_proj.weight", {kHidden, kFeedForward}});
    weights.push_back({prefix + "input_layernorm.weight", {kHidden}});
    weights.push_back({prefix + "post_attention_layernorm.weight", {kHidden}});
  }
  weights.push_back({"norm.weight", {kHidden}});
  return weights;
}

// Twenty operator nodes per block, with the attributes exporters attach.
std::string decoder_nodes() {
  std::string nodes;
  for (int block = 0; block < kBlocks; ++block) {
    for (int op = 0; op < 20; ++op) {
      const std::string attribute = len_field(1, "axis") + varint_field(3, static_cast<std::uint64_t>(-1)) +
                                    varint_field(20, 2);  // INT
      const std::string node = len_field(1, fmt::format("h{}_{}", block, op)) +
                               len_field(1, fmt::format("layers.{}.w{}", block, op % 9)) +
                               len_field(2, fmt::format("h{}_{}", block, op + 1)) +
                               len_field(3, fmt::format("/layers.{}/op_{}", block, op)) +
                               len_field(4, op % 3 == 0 ? "MatMul" : op % 3 == 1 ? "Add" : "Softmax") +
                               len_field(5, attribute);
      nodes += len_field(1, node);
    }
  }
  return nodes;
}

// Graph input or output: a float tensor of shape [batch, sequence, width].
std::string value_info(std::uint32_t field, std::string_view name, std::int64_t width) {
  std::string shape;
  for (const std::string_view symbol : {"batch", "sequence"}) shape += len_field(1, len_field(2, symbol));
  shape += len_field(1, varint_field(1, static_cast<std::uint64_t>(width)));
  const std::string tensor_type = varint_field(1, 1) + len_field(2, shape);
  const std::string info = len_field(1, name) + len_field(2, len_field(1, tensor_type));
  return len_field(field, info);
}

// Streams the model to `path`; returns its size in bytes, or 0 on a write failure.
std::uint64_t write_model(const std::filesystem::path& path, const std::vector<Weight>& weights) {
  const std::string nodes = decoder_nodes();
  const std::string io = value_info(11, "input_ids", 1) + value_info(12, "logits", kVocabulary);
  std::uint64_t graph_size = nodes.size() + io.size();
  for (const Weight& weight : weights) graph_size += 1 + varint_size(weight.tensor_size()) + weight.tensor_size();

  const std::string head = varint_field(1, 9)  // ir_version
                           + len_field(2, "bench-exporter")
                           + len_field(8, varint_field(2, 17))  // opset
                           + key(7, kLen) + varint(graph_size)  // graph
                           + nodes;

  std::ofstream out(path, std::ios::binary);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  const std::string chunk(1 << 20, '\x3c');
  for (const Weight& weight : weights) {
    const std::string tensor = key(5, kLen) + varint(weight.tensor_size())  // initializer
                               + weight.header() + key(9, kLen) + varint(weight.raw_bytes());  // raw_data
    out.write(tensor.data(), static_cast<std::streamsize>(tensor.size()));
    for (std::uint64_t left = weight.raw_bytes(); left > 0;) {
      const auto part = std::min<std::uint64_t>(left, chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(part));
      left -= part;
    }
  }
  out.write(io.data(), static_cast<std::streamsize>(io.size()));
  out.close();
  return out ? head.size() - nodes.size() + graph_size : 0;
}

// A "Vm...:" figure of /proc/self/status in KiB, or -1.
long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

}  // namespace

int main() {
  const quenrith::testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "bench.onnx";

  const std::vector<Weight> weights = decoder_weights();
  std::uint64_t parameters = 0;
  std::uint64_t raw_bytes = 0;
  for (const Weight& weight : weights) {
    parameters += weight.elements();
    raw_bytes += weight.raw_bytes();
  }
  const std::uint64_t file_size = write_model(path, weights);
  int status = 0;
  if (file_size == 0 || std::filesystem::file_size(path) != file_size) {
    fmt::print(stderr, "cannot write the model to {}\n", path.string());
    return 1;
  }

  // The peak resident set of one analysis, from a high-water mark reset to the current size.
  // Mapped file pages that the reader touches count here like heap pages do.
  const long rss_before = status_kib("VmRSS:");
  const bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush);
  auto parsed = quenrith::model_ir::parse_onnx(path, quenrith::core::kCurrentEdition);
  const long peak_after = status_kib("VmHWM:");
  const double growth_mib = static_cast<double>(peak_after - rss_before) / 1024.0;
  if (!parsed || parsed->param_count != parameters || parsed->layer_count != 20u * kBlocks) {
    fmt::print(stderr, "unexpected parse result: {}\n", parsed ? "wrong figures" : parsed.error().chain_text());
    status = 1;
  }

  std::vector<char> buffer(1 << 20);
  std::uint64_t read_total = 0;
  const auto plain_read = [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t done = 0;
    while (fd >= 0) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got <= 0) break;
      done += static_cast<std::uint64_t>(got);
    }
    if (fd >= 0) ::close(fd);
    read_total = done;
  };
  const auto parse = [&] {
    auto result = quenrith::model_ir::parse_onnx(path, quenrith::core::kCurrentEdition);
    if (!result) status = 1;
  };

  plain_read();  // brings the whole file into the page cache
  const double read_ms = best_ms(kRuns, plain_read);
  const double parse_ms = best_ms(kRuns, parse);
  if (read_total != file_size) {
    fmt::print(stderr, "the plain read came up short\n");
    status = 1;
  }

  const double ratio = parse_ms / read_ms;
  fmt::print("model:       {:.1f} MiB, {:.1f} MiB of raw_data in {} initializers, {} parameters\n",
             static_cast<double>(file_size) / (1 << 20), static_cast<double>(raw_bytes) / (1 << 20), weights.size(),
             parameters);
  fmt::print("plain read:  {:10.3f} ms (best of {})\n", read_ms, kRuns);
  fmt::print("parse_onnx:  {:10.3f} ms (best of {})\n", parse_ms, kRuns);
  fmt::print("time ratio:  {:10.4f}  (target < {}: {})\n", ratio, kTimeTarget,
             ratio < kTimeTarget ? "met" : "missed");
  if (ratio >= kTimeTarget) status = 1;
  if (reset && rss_before >= 0 && peak_after >= 0) {
    fmt::print("peak memory: {:10.2f} MiB growth (target < {} MiB: {})\n", growth_mib, kMemoryTargetMiB,
               growth_mib < kMemoryTargetMiB ? "met" : "missed");
    if (growth_mib >= kMemoryTargetMiB) status = 1;
  } else {
    fmt::print("peak memory: not measured (no resettable high-water mark in /proc/self)\n");
  }

  return status;
}
