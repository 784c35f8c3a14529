// ONNX reader benchmark: parse_onnx on a model with about 1 GiB of initializer data, against one
// plain sequential read of the same file, and the reader's peak memory growth.
//
// The model is written by hand into a temporary directory, shaped like an exported decoder:
// an embedding table and 14 blocks of attention and feed-forward weights held as raw_data, a
// few hundred nodes with attributes, and typed graph inputs and outputs. Times are the best of
// several runs with the file in the page cache. The reader maps the file and passes over tensor
// bytes, so it should take under a tenth of the plain read and grow the peak resident set by
// under 64 MiB.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/edition.hpp"
#include "model-ir/onnx_reader.hpp"

namespace {

constexpr std::int64_t kHidden = 1024;
constexpr std::int64_t kFeedForward = 4096;
constexpr std::int64_t kVocabulary = 32000;
constexpr int kBlocks = 14;
constexpr int kRuns = 7;
constexpr double kTimeTarget = 0.1;
constexpr double kMemoryTargetMiB = 64.0;

// Protobuf encoding of the few field shapes the model needs.
struct Encoder {
  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      bytes.push_back(static_cast<char>(value | 0x80));
      value >>= 7;
    }
    bytes.push_back(static_cast<char>(value));
  }
  void key(std::uint32_t field, std::uint32_t wire) { varint(std::uint64_t{field} << 3 | wire); }
  void number(std::uint32_t field, std::uint64_t value) {
    key(field, 0);
    varint(value);
  }
  void text(std::uint32_t field, std::string_view value) {
    key(field, 2);
    varint(value.size());
    bytes.append(value);
  }
  void message(std::uint32_t field, const Encoder& body) { text(field, body.bytes); }

  std::string bytes;
};

std::size_t varint_size(std::uint64_t value) {
  std::size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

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
    Encoder tensor;
    Encoder dim_list;
    for (std::int64_t dim : dims) dim_list.varint(static_cast<std::uint64_t>(dim));
    tensor.message(1, dim_list);  // dims, packed
    tensor.number(2, 1);          // data_type FLOAT
    tensor.text(8, name);
    return std::move(tensor.bytes);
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
  Encoder nodes;
  for (int block = 0; block < kBlocks; ++block) {
    for (int op = 0; op < 20; ++op) {
      Encoder node;
      node.text(1, fmt::format("h{}_{}", block, op));
      node.text(1, fmt::format("layers.{}.w{}", block, op % 9));
      node.text(2, fmt::format("h{}_{}", block, op + 1));
      node.text(3, fmt::format("/layers.{}/op_{}", block, op));
      node.text(4, op % 3 == 0 ? "MatMul" : op % 3 == 1 ? "Add" : "Softmax");
      Encoder attribute;
      attribute.text(1, "axis");
      attribute.number(3, static_cast<std::uint64_t>(-1));
      attribute.number(20, 2);  // INT
      node.message(5, attribute);
      nodes.message(1, node);
    }
  }
  return std::move(nodes.bytes);
}

// Graph input or output: a float tensor of shape [batch, sequence, width].
std::string value_info(std::uint32_t field, std::string_view name, std::int64_t width) {
  Encoder shape;
  for (const std::string_view symbol : {"batch", "sequence"}) {
    Encoder dim;
    dim.text(2, symbol);
    shape.message(1, dim);
  }
  Encoder last;
  last.number(1, static_cast<std::uint64_t>(width));
  shape.message(1, last);
  Encoder tensor_type;
  tensor_type.number(1, 1);
  tensor_type.message(2, shape);
  Encoder type;
  type.message(1, tensor_type);
  Encoder info;
  info.text(1, name);
  info.message(2, type);
  Encoder out;
  out.message(field, info);
  return std::move(out.bytes);
}

// Streams the model to `path`; returns its size in bytes, or 0 on a write failure.
std::uint64_t write_model(const std::filesystem::path& path, const std::vector<Weight>& weights) {
  const std::string nodes = decoder_nodes();
  const std::string io = value_info(11, "input_ids", 1) + value_info(12, "logits", kVocabulary);
  std::uint64_t graph_size = nodes.size() + io.size();
  for (const Weight& weight : weights) graph_size += 1 + varint_size(weight.tensor_size()) + weight.tensor_size();

  Encoder head;
  head.number(1, 9);  // ir_version
  head.text(2, "bench-exporter");
  Encoder opset;
  opset.number(2, 17);
  head.message(8, opset);
  head.key(7, 2);  // graph
  head.varint(graph_size);
  head.bytes += nodes;

  std::ofstream out(path, std::ios::binary);
  out.write(head.bytes.data(), static_cast<std::streamsize>(head.bytes.size()));
  const std::string chunk(1 << 20, '\x3c');
  for (const Weight& weight : weights) {
    Encoder tensor;
    tensor.key(5, 2);  // initializer
    tensor.varint(weight.tensor_size());
    tensor.bytes += weight.header();
    tensor.key(9, 2);  // raw_data
    tensor.varint(weight.raw_bytes());
    out.write(tensor.bytes.data(), static_cast<std::streamsize>(tensor.bytes.size()));
    for (std::uint64_t left = weight.raw_bytes(); left > 0;) {
      const auto part = std::min<std::uint64_t>(left, chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(part));
      left -= part;
    }
  }
  out.write(io.data(), static_cast<std::streamsize>(io.size()));
  out.close();
  return out ? head.bytes.size() - nodes.size() + graph_size : 0;
}

template <class Work>
double best_ms(Work work) {
  double best = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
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
  std::string pattern = (std::filesystem::temp_directory_path() / "onnx-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    fmt::print(stderr, "cannot create a temporary directory\n");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  const std::filesystem::path path = dir / "bench.onnx";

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
    std::filesystem::remove_all(dir);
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
  const double read_ms = best_ms(plain_read);
  const double parse_ms = best_ms(parse);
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
  if (reset && rss_before >= 0 && peak_after >= 0) {
    fmt::print("peak memory: {:10.2f} MiB growth (target < {} MiB: {})\n", growth_mib, kMemoryTargetMiB,
               growth_mib < kMemoryTargetMiB ? "met" : "missed");
  } else {
    fmt::print("peak memory: not measured (no resettable high-water mark in /proc/self)\n");
  }

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}
