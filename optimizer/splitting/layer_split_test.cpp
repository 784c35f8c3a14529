#include "optimizer/splitting/layer_split.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/ggml_type.hpp"
#include "optimizer/prediction/quantized_size.hpp"

namespace quenrith::optimizer {
namespace {

using core::GgmlType;
using core::TensorInfo;
using Q = core::QuantizationStrategy;
using T = GgmlType;

constexpr double kMib = 1024.0 * 1024.0;

// Positions per machine, this machine first, as assign_positions places them.
std::vector<std::uint32_t> counts(const std::vector<int>& device, std::size_t remotes) {
  std::vector<std::uint32_t> per_machine(remotes + 1, 0);
  for (const int d : device) ++per_machine[static_cast<std::size_t>(d + 1)];
  return per_machine;
}

struct PlacementCase {
  const char* name;
  std::uint32_t blocks;
  std::uint32_t gpu_layers;
  std::vector<double> shares;
  std::vector<std::uint32_t> expected;  // this machine's positions, then each device's
};

// Worked by hand from llama.cpp's load_tensors: the shares summed into float split points and
// normalised; positions from i_gpu_start = max(blocks + 1 - ngl, 0) on are the devices', position
// il going to the first split point above float(il - i_gpu_start) / min(ngl, blocks + 1).
TEST(AssignPositions, FollowsLlamaCppsSplitPoints) {
  const PlacementCase cases[] = {
      // Split points 0.5, 1: il / 33 < 0.5 up to il 16, so 17 positions, then 16 with the output.
      {"everything, even shares", 32, 33, {1, 1}, {0, 17, 16}},
      // i_gpu_start 13: positions 0..12 stay; (il - 13) / 20 < 0.5 for il 13..22.
      {"fewer layers than positions keeps the first here", 32, 20, {1, 1}, {13, 10, 10}},
      // i_gpu_start max(33 - 40, 0) = 0, and only 33 positions to place.
      {"more layers than positions is everything", 32, 40, {1, 1}, {0, 17, 16}},
      {"no layers keeps everything here", 4, 0, {1, 1}, {5, 0, 0}},
      // i_gpu_start 2; points 0, 1/3 under 0.5, 2/3 over.
      {"three of five", 4, 3, {1, 1}, {2, 2, 1}},
      // Split points 0.75, 1: points 0, 0.2, 0.4, 0.6 under 0.75.
      {"uneven shares", 4, 5, {3, 1}, {0, 4, 1}},
      // Split points 0, 1: upper_bound of 0 passes the first device.
      {"a first device with share 0 takes nothing", 32, 33, {0, 1}, {0, 0, 33}},
      // Split points 1, 1: every point is under 1.
      {"a last device with share 0 takes nothing", 32, 33, {1, 0}, {0, 33, 0}},
      // Split points 0.5, 0.5, 1.
      {"a middle device with share 0 takes nothing", 32, 33, {1, 0, 1}, {0, 17, 0, 16}},
      // Split points 1/3 and 2/3 in float: 11/33 and 22/33 round to them exactly and are not above.
      {"thirds", 32, 33, {1, 1, 1}, {0, 11, 11, 11}},
      // In float the split points are 0.1f, 0.3f, 1 and the points 1/10 and 3/10 round onto the
      // first two, so position 3 passes the second device; in double 0.1 + 0.2 lies above 0.3 and
      // the second device would take it (1, 3, 6).
      {"float rounding as llama.cpp's", 9, 10, {0.1, 0.2, 0.7}, {0, 1, 2, 7}},
      // All zero: each device's free memory, which the caller fills in; alone, equal.
      {"all zero alone is even", 32, 33, {0, 0}, {0, 17, 16}},
      {"a negative share counts as 0", 32, 33, {-1, 1}, {0, 0, 33}},
      {"no devices keeps everything here", 4, 5, {}, {5}},
  };
  for (const PlacementCase& c : cases) {
    const std::vector<int> device = assign_positions(c.blocks, c.gpu_layers, c.shares);
    ASSERT_EQ(device.size(), c.blocks + 1u) << c.name;
    EXPECT_EQ(counts(device, c.shares.size()), c.expected) << c.name;
    // Each machine's positions are one run, this machine's first, the devices' in their order.
    EXPECT_TRUE(std::is_sorted(device.begin(), device.end())) << c.name;
  }
}

const LocalSpeed kLocal{.decode_tokens_per_sec = 10.0, .prompt_tokens_per_sec = 100.0, .prompt_tokens = 1000};

TensorInfo tensor(std::string name, GgmlType type, std::vector<std::uint64_t> shape) {
  TensorInfo t{.name = std::move(name), .type = type, .shape = std::move(shape)};
  t.bytes = core::ggml_tensor_bytes(type, t.shape).value();
  return t;
}

// An F16 llama model's figures, its tensors still to add.
core::ModelIR llama_f16(std::uint32_t blocks, std::uint32_t width, std::uint32_t heads, std::uint32_t kv_heads) {
  core::ModelIR ir;
  ir.format = core::ModelFormat::GGUF;
  ir.architecture = "llama";
  ir.layer_count = blocks;
  ir.hidden_size = width;
  ir.attention_head_count = heads;
  ir.attention_head_count_kv = kv_heads;
  ir.file_type = 1;  // F16
  return ir;
}

// A three-block model 64 wide over a 100-token vocabulary, stored at F16 with norms at F32, its
// output layer (if any) at Q8_0; 4 heads of 16 over 4 key-value heads.
core::ModelIR small_model(bool own_output) {
  core::ModelIR ir = llama_f16(3, 64, 4, 4);
  ir.tensors.push_back(tensor("token_embd.weight", T::F16, {64, 100}));  // 12800 bytes
  ir.tensors.push_back(tensor("rope_freqs.weight", T::F32, {8}));         // 32
  for (int b = 0; b < 3; ++b) {
    const std::string blk = "blk." + std::to_string(b) + ".";
    ir.tensors.push_back(tensor(blk + "attn_norm.weight", T::F32, {64}));   // 256
    ir.tensors.push_back(tensor(blk + "attn_q.weight", T::F16, {64, 64}));  // 8192
  }
  ir.tensors.push_back(tensor("output_norm.weight", T::F32, {64}));  // 256
  if (own_output) ir.tensors.push_back(tensor("output.weight", T::Q8_0, {64, 100}));  // 6800
  return ir;
}

struct PositionCase {
  const char* name;
  bool own_output;
  double output_bytes;
  double output_per_token;
  double duplicate_bytes;
};

TEST(PositionBytes, EachTensorOnTheLayerThatHoldsIt) {
  // A block: its norm and matrix, 8448 bytes, and its F16 cache at 256 cells of 4 heads × (16 + 16)
  // × 2 bytes, 65536 bytes. The input: the embedding and the rope factors, reading one row
  // (12800 / 100) and the factors per token.
  const double block = 8448.0 + 65536.0;
  const PositionCase cases[] = {
      {"its own output layer", true, 256.0 + 6800.0, 256.0 + 6800.0, 0.0},
      // Without, llama.cpp copies the embedding to the output layer's device and reads it whole there.
      {"the embedding doubling as the output", false, 256.0 + 12800.0, 256.0 + 12800.0, 12800.0},
  };
  for (const PositionCase& c : cases) {
    const auto bytes = position_bytes(small_model(c.own_output), Q::F16, 256);
    ASSERT_TRUE(bytes) << c.name;
    ASSERT_EQ(bytes->stored_mib.size(), 4u) << c.name;
    ASSERT_EQ(bytes->per_token_bytes.size(), 4u) << c.name;
    for (int b = 0; b < 3; ++b) {
      EXPECT_DOUBLE_EQ(bytes->stored_mib[b] * kMib, block) << c.name << " block " << b;
      EXPECT_DOUBLE_EQ(bytes->per_token_bytes[b], 8448.0) << c.name << " block " << b;
    }
    EXPECT_DOUBLE_EQ(bytes->stored_mib[3] * kMib, c.output_bytes) << c.name;
    EXPECT_DOUBLE_EQ(bytes->per_token_bytes[3], c.output_per_token) << c.name;
    EXPECT_DOUBLE_EQ(bytes->output_duplicate_mib * kMib, c.duplicate_bytes) << c.name;
    EXPECT_DOUBLE_EQ(bytes->input_stored_mib * kMib, 12832.0) << c.name;
    EXPECT_DOUBLE_EQ(bytes->input_per_token_bytes, 128.0 + 32.0) << c.name;
    EXPECT_EQ(bytes->activation_bytes, 64u * 4u) << c.name;
  }
}

// Every tensor lands on exactly one position (the embedding's copy aside), at the quantisation's
// own types, whichever the mix.
TEST(PositionBytes, PositionsAddUpToTheModelsWeights) {
  for (const bool own_output : {true, false}) {
    for (const Q quantization : {Q::F16, Q::Q8_0}) {
      const core::ModelIR ir = small_model(own_output);
      const auto bytes = position_bytes(ir, quantization, 256);
      const auto weights = model_weight_bytes(ir, quantization);
      ASSERT_TRUE(bytes && weights);
      const double cache = 3 * 65536.0;
      const double placed = std::accumulate(bytes->stored_mib.begin(), bytes->stored_mib.end(), 0.0) * kMib +
                            bytes->input_stored_mib * kMib - bytes->output_duplicate_mib * kMib - cache;
      EXPECT_NEAR(placed, weights->stored, 1e-6) << own_output << " " << static_cast<int>(quantization);
    }
  }
}

TEST(PositionBytes, AbsentWithoutWhatItNeeds) {
  core::ModelIR no_tensors = small_model(true);
  no_tensors.tensors.clear();
  core::ModelIR no_blocks = small_model(true);
  no_blocks.layer_count.reset();
  core::ModelIR no_heads = small_model(true);
  no_heads.attention_head_count.reset();
  core::ModelIR no_width = small_model(true);
  no_width.hidden_size.reset();
  core::ModelIR too_many_blocks = small_model(true);
  too_many_blocks.layer_count = 1u << 30;
  core::ModelIR onnx = small_model(true);
  onnx.format = core::ModelFormat::ONNX;
  const struct {
    const char* name;
    core::ModelIR ir;
    Q quantization;
  } cases[] = {
      {"no tensors", no_tensors, Q::F16},       {"no block count", no_blocks, Q::F16},
      {"no heads for the cache", no_heads, Q::F16}, {"no embedding length", no_width, Q::F16},
      {"more blocks than tensors", too_many_blocks, Q::F16},
      {"not a GGUF model", onnx, Q::F16},       {"a kind llama-quantize does not write", small_model(true), Q::Int8},
  };
  for (const auto& c : cases) EXPECT_FALSE(position_bytes(c.ir, c.quantization, 256)) << c.name;
}

TEST(PositionBytes, NamesOutsideTheBlocksStayWithTheInput) {
  core::ModelIR ir = small_model(true);
  ir.tensors.push_back(tensor("blk.3.attn_norm.weight", T::F32, {64}));  // past the block count
  ir.tensors.push_back(tensor("blk.x.attn_norm.weight", T::F32, {64}));
  ir.tensors.push_back(tensor("blk.1", T::F32, {64}));
  const auto bytes = position_bytes(ir, Q::F16, 256);
  ASSERT_TRUE(bytes);
  EXPECT_DOUBLE_EQ(bytes->input_stored_mib * kMib, 12832.0 + 3 * 256.0);
  EXPECT_DOUBLE_EQ(bytes->per_token_bytes[1], 8448.0);
}

// A llama model of 12 blocks 768 wide (12 heads over 4 key-value heads, feed-forward 3072) over
// a 270-token vocabulary, at F16 with norms at F32.
core::ModelIR llama_12_blocks(bool own_output) {
  core::ModelIR ir = llama_f16(12, 768, 12, 4);
  ir.tensors.push_back(tensor("token_embd.weight", T::F16, {768, 270}));
  for (int b = 0; b < 12; ++b) {
    const std::string blk = "blk." + std::to_string(b) + ".";
    ir.tensors.push_back(tensor(blk + "attn_norm.weight", T::F32, {768}));
    ir.tensors.push_back(tensor(blk + "attn_q.weight", T::F16, {768, 768}));
    ir.tensors.push_back(tensor(blk + "attn_k.weight", T::F16, {768, 256}));
    ir.tensors.push_back(tensor(blk + "attn_v.weight", T::F16, {768, 256}));
    ir.tensors.push_back(tensor(blk + "attn_output.weight", T::F16, {768, 768}));
    ir.tensors.push_back(tensor(blk + "ffn_norm.weight", T::F32, {768}));
    ir.tensors.push_back(tensor(blk + "ffn_gate.weight", T::F16, {768, 3072}));
    ir.tensors.push_back(tensor(blk + "ffn_up.weight", T::F16, {768, 3072}));
    ir.tensors.push_back(tensor(blk + "ffn_down.weight", T::F16, {3072, 768}));
  }
  ir.tensors.push_back(tensor("output_norm.weight", T::F32, {768}));
  if (own_output) ir.tensors.push_back(tensor("output.weight", T::F16, {768, 270}));
  return ir;
}

// What llama.cpp reported loading that model at a context of 256 over two rpc-servers on this
// host, its model and KV buffers per device ("CPU_Mapped", "RPC0[...]" twice), to two decimals.
TEST(PositionBytes, MemoryPerMachineAsLlamaCppLoadsIt) {
  const struct {
    const char* name;
    bool own_output;
    std::uint32_t gpu_layers;
    std::vector<double> shares;
    std::vector<std::uint32_t> positions;
    std::vector<double> used_mib;
  } cases[] = {
      {"-ngl 9 -ts 1,1", true, 9, {1, 1}, {4, 5, 4}, {66.42 + 1.00, 82.53 + 1.25, 49.92 + 0.75}},
      {"-ngl 13, free memory alike", true, 13, {0, 0}, {0, 7, 6}, {0.40, 115.54 + 1.75, 82.93 + 1.25}},
      // The output's copy of the embedding on the second server, and none when it stays here.
      {"no output layer, -ngl 9 -ts 1,1", false, 9, {1, 1}, {4, 5, 4}, {66.42 + 1.00, 82.53 + 1.25, 49.92 + 0.75}},
      {"no output layer, -ngl 0", false, 0, {1, 1}, {13, 0, 0}, {198.47 + 3.00, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto bytes = position_bytes(llama_12_blocks(c.own_output), Q::F16, 256);
    ASSERT_TRUE(bytes) << c.name;
    std::vector<SplitMachine> machines{SplitMachine{.name = "this machine", .local = true, .memory_mib = 1e6}};
    for (int i = 0; i < 2; ++i) {
      machines.push_back(SplitMachine{.name = "server", .memory_mib = 1e6, .free_mib = 24099});
    }
    const SplitPrediction p = predict_split(*bytes, machines, kLocal, c.gpu_layers, c.shares);
    EXPECT_EQ(p.positions, c.positions) << c.name;
    ASSERT_EQ(p.used_mib.size(), c.used_mib.size()) << c.name;
    for (std::size_t m = 0; m < c.used_mib.size(); ++m) {
      EXPECT_NEAR(p.used_mib[m], c.used_mib[m], 0.011) << c.name << " machine " << m;
    }
  }
}

// `blocks` blocks and an output layer of 100 MiB each, read 1e6 bytes a token; an input of 50
// MiB read nothing: this machine alone at 10 tokens a second spends 0.025 s on each position.
PositionBytes uniform(std::uint32_t blocks, double duplicate_mib = 0.0) {
  PositionBytes bytes;
  bytes.stored_mib.assign(blocks + 1, 100.0);
  bytes.per_token_bytes.assign(blocks + 1, 1e6);
  bytes.input_stored_mib = 50.0;
  bytes.output_duplicate_mib = duplicate_mib;
  bytes.activation_bytes = 4000;
  return bytes;
}

SplitMachine here(double memory_mib) {
  return SplitMachine{.name = "this machine", .local = true, .memory_mib = memory_mib};
}

SplitMachine remote(std::string name, double memory_mib, double speed_ratio = 1.0, double round_trip_ms = 0.0,
                    double throughput_mb_per_s = 0.0) {
  return SplitMachine{.name = std::move(name),
                      .memory_mib = memory_mib,
                      .free_mib = memory_mib,
                      .speed_ratio = speed_ratio,
                      .round_trip_ms = round_trip_ms,
                      .throughput_mb_per_s = throughput_mb_per_s};
}

struct PredictCase {
  const char* name;
  std::vector<SplitMachine> machines;
  std::uint32_t gpu_layers;
  std::vector<double> shares;
  std::vector<std::uint32_t> positions;
  std::uint32_t hops;
  double decode_tokens_per_sec;
  double network_ms;
  double prompt_tokens_per_sec;
};

TEST(PredictSplit, EachMachinesBytesAtItsSpeedPlusEveryHop) {
  const PredictCase cases[] = {
      {"this machine alone", {here(1000), remote("a", 1000)}, 0, {1}, {4, 0}, 0, 10.0, 0.0, 100.0},
      {"two machines alike, no network: this machine's speed",
       {here(1000), remote("a", 1000), remote("b", 1000)}, 4, {1, 1}, {0, 2, 2}, 3, 10.0, 0.0, 100.0},
      // Each hop: 2 round trips of 1 ms and 4000 bytes at 4 MB/s, 1 ms; three hops, 9 ms.
      // The prompt: 2 micro-batches, 4 round trips and 4 MB (1 s) per hop.
      {"every hop costs its round trips and activations",
       {here(1000), remote("a", 1000, 1.0, 1.0, 4.0), remote("b", 1000, 1.0, 1.0, 4.0)}, 4, {1, 1}, {0, 2, 2}, 3,
       1.0 / 0.109, 9.0, 1000.0 / (10.0 + 3 * 1.004)},
      // To a 2 ms, to b 6 ms, back from b 6 ms; or to a and back from a. The prompt's 2 micro-batches
      // double the round trips.
      {"the way back costs what the last machine costs",
       {here(1000), remote("a", 1000, 1.0, 1.0), remote("b", 1000, 1.0, 3.0)}, 4, {1, 1}, {0, 2, 2}, 3,
       1.0 / 0.114, 14.0, 1000.0 / (10.0 + 0.004 + 2 * 0.012)},
      {"a machine left out is no hop",
       {here(1000), remote("a", 1000, 1.0, 1.0), remote("b", 1000, 1.0, 3.0)}, 4, {1, 0}, {0, 4, 0}, 2,
       1.0 / 0.104, 4.0, 1000.0 / (10.0 + 2 * 0.004)},
      {"a machine twice as fast halves its time", {here(1000), remote("a", 1000), remote("b", 1000, 2.0)}, 4, {0, 1},
       {0, 0, 4}, 2, 20.0, 0.0, 200.0},
      // Two positions here (0.05 s), one on a (0.025 s), the output on b at half speed (0.05 s).
      {"the first positions stay here", {here(1000), remote("a", 1000), remote("b", 1000, 0.5)}, 2, {1, 1},
       {2, 1, 1}, 3, 8.0, 0.0, 80.0},
  };
  const PositionBytes bytes = uniform(3);
  for (const PredictCase& c : cases) {
    const SplitPrediction p = predict_split(bytes, c.machines, kLocal, c.gpu_layers, c.shares);
    EXPECT_EQ(p.gpu_layers, c.gpu_layers) << c.name;
    EXPECT_EQ(p.shares, c.shares) << c.name;
    EXPECT_EQ(p.positions, c.positions) << c.name;
    EXPECT_EQ(p.hops, c.hops) << c.name;
    EXPECT_NEAR(p.decode_tokens_per_sec, c.decode_tokens_per_sec, 1e-9) << c.name;
    EXPECT_NEAR(p.network_ms_per_token, c.network_ms, 1e-9) << c.name;
    ASSERT_TRUE(p.prompt_tokens_per_sec) << c.name;
    EXPECT_NEAR(*p.prompt_tokens_per_sec, c.prompt_tokens_per_sec, 1e-9) << c.name;
    EXPECT_TRUE(p.fits) << c.name;
  }
}

TEST(PredictSplit, MemoryUsedAndWhetherItFits) {
  const struct {
    const char* name;
    PositionBytes bytes;
    std::vector<SplitMachine> machines;
    std::uint32_t gpu_layers;
    std::vector<double> shares;
    std::vector<double> used_mib;
    bool fits;
  } cases[] = {
      {"the input stays here", uniform(3), {here(50), remote("a", 400)}, 4, {1}, {50, 400}, true},
      {"this machine's memory holds the input too", uniform(3), {here(49), remote("a", 400)}, 4, {1}, {50, 400},
       false},
      {"a machine short of room", uniform(3), {here(1000), remote("a", 399)}, 4, {1}, {50, 400}, false},
      {"a machine with nothing placed needs no room", uniform(3), {here(1000), remote("a", 0)}, 0, {1}, {450, 0},
       true},
      // The output layer's copy of the embedding exists only off this machine.
      {"the embedding's copy on a device", uniform(3, 30), {here(50), remote("a", 400)}, 4, {1}, {50, 400}, true},
      {"no copy when the output stays here", uniform(3, 30), {here(420), remote("a", 0)}, 0, {1}, {420, 0}, true},
  };
  for (const auto& c : cases) {
    const SplitPrediction p = predict_split(c.bytes, c.machines, kLocal, c.gpu_layers, c.shares);
    EXPECT_EQ(p.used_mib, c.used_mib) << c.name;
    EXPECT_EQ(p.fits, c.fits) << c.name;
  }
}

TEST(PredictSplit, NoRateWithoutWhatItScales) {
  const std::vector<SplitMachine> machines{here(1000), remote("a", 1000, 0.0)};
  const std::vector<double> shares{1};
  const PositionBytes bytes = uniform(3);
  EXPECT_EQ(predict_split(bytes, machines, kLocal, 4, shares).decode_tokens_per_sec, 0.0)
      << "a machine that cannot decode holds positions";
  EXPECT_GT(predict_split(bytes, machines, kLocal, 0, shares).decode_tokens_per_sec, 0.0)
      << "the same machine left out";
  const LocalSpeed stopped{.decode_tokens_per_sec = 0.0, .prompt_tokens_per_sec = std::nullopt};
  const SplitPrediction no_rate = predict_split(bytes, machines, stopped, 0, shares);
  EXPECT_EQ(no_rate.decode_tokens_per_sec, 0.0);
  EXPECT_FALSE(no_rate.fits);
  const LocalSpeed no_prompt{.decode_tokens_per_sec = 10.0, .prompt_tokens_per_sec = std::nullopt};
  EXPECT_FALSE(predict_split(bytes, machines, no_prompt, 0, shares).prompt_tokens_per_sec);
  EXPECT_FALSE(predict_split(bytes, {}, kLocal, 0, {}).fits);
}

TEST(DefaultSplit, EveryPositionOnTheDevicesByFreeMemory) {
  // Free memory 3000 and 1000 MiB: split points 0.75, 1, il / 33 under 0.75 up to il 24.
  std::vector<SplitMachine> machines{here(1000), remote("a", 4000), remote("b", 4000)};
  machines[1].free_mib = 3000;
  machines[2].free_mib = 1000;
  const SplitPrediction p = default_split(uniform(32), machines, kLocal);
  EXPECT_EQ(p.gpu_layers, 33u);
  EXPECT_EQ(p.shares, (std::vector<double>{0, 0}));
  EXPECT_EQ(p.positions, (std::vector<std::uint32_t>{0, 25, 8}));
  EXPECT_EQ(p.tensor_split_text(), "");
  machines[1].free_mib = 0;
  machines[2].free_mib = 0;
  EXPECT_EQ(default_split(uniform(32), machines, kLocal).positions, (std::vector<std::uint32_t>{0, 17, 16}))
      << "no free memory reported: even";
}

TEST(TensorSplitText, WholeNumbersWhereTheyAre) {
  const struct {
    std::vector<double> shares;
    char separator;
    const char* expected;
  } cases[] = {
      {{3, 2, 0}, ',', "3,2,0"}, {{3, 2, 0}, '/', "3/2/0"}, {{0.5, 1.25}, ',', "0.5,1.25"},
      {{0, 0}, ',', ""},         {{}, ',', ""},             {{17, 16}, '/', "17/16"},
  };
  for (const auto& c : cases) {
    SplitPrediction p;
    p.shares = c.shares;
    EXPECT_EQ(p.tensor_split_text(c.separator), c.expected);
  }
}

struct BestCase {
  const char* name;
  std::vector<SplitMachine> machines;
  std::optional<std::uint32_t> gpu_layers;  // absent: nothing fits
  std::vector<double> shares;
  std::vector<std::uint32_t> positions;
  std::uint32_t hops;
  double decode_tokens_per_sec;
};

TEST(BestSplit, TheFastestPlacementThatFits) {
  const BestCase cases[] = {
      {"fits here: alone, no hop", {here(1000), remote("a", 1000, 1.0, 1.0), remote("b", 1000, 1.0, 1.0)}, 0,
       {0, 0}, {4, 0, 0}, 0, 10.0},
      {"fits here, a free network: still no hop", {here(1000), remote("a", 1000), remote("b", 1000)}, 0, {0, 0},
       {4, 0, 0}, 0, 10.0},
      // Here 2 blocks beside the input; a takes the rest with the output, and only a: 2 hops of 2 ms.
      {"too large for one machine: split over the fewest",
       {here(250), remote("a", 300, 1.0, 1.0), remote("b", 300, 1.0, 1.0)}, 2, {2, 0}, {2, 2, 0}, 2, 1.0 / 0.104},
      // b, twice as fast, takes the output and as many blocks as fit (2); a the last: 0.025 s + 0.075 s / 2.
      {"a faster machine takes more", {here(50), remote("a", 1000), remote("b", 300, 2.0)}, 4, {1, 3}, {0, 1, 3},
       3, 1.0 / 0.0625},
      {"a faster machine with room takes everything", {here(1000), remote("a", 1000), remote("b", 1000, 2.0)}, 4,
       {0, 4}, {0, 0, 4}, 2, 20.0},
      {"nothing fits", {here(100), remote("a", 150), remote("b", 150)}, std::nullopt, {}, {}, 0, 0.0},
      {"no remote machines, fits here", {here(1000)}, 0, {}, {4}, 0, 10.0},
  };
  const PositionBytes bytes = uniform(3);
  for (const BestCase& c : cases) {
    const auto best = best_split(bytes, c.machines, kLocal);
    ASSERT_EQ(best.has_value(), c.gpu_layers.has_value()) << c.name;
    if (!best) continue;
    EXPECT_EQ(best->gpu_layers, *c.gpu_layers) << c.name;
    EXPECT_EQ(best->shares, c.shares) << c.name;
    EXPECT_EQ(best->positions, c.positions) << c.name;
    EXPECT_EQ(best->hops, c.hops) << c.name;
    EXPECT_NEAR(best->decode_tokens_per_sec, c.decode_tokens_per_sec, 1e-9) << c.name;
    EXPECT_TRUE(best->fits) << c.name;
  }
}

TEST(BestSplit, LargerBlocksStillFit) {
  // Blocks of 100, 150 and 120 MiB: room for two of them is counted as for the two largest.
  PositionBytes bytes = uniform(3);
  bytes.stored_mib = {100, 150, 120, 100};
  const std::vector<SplitMachine> machines{here(50 + 250), remote("a", 1000, 0.5)};
  const auto best = best_split(bytes, machines, kLocal);
  ASSERT_TRUE(best);
  EXPECT_TRUE(best->fits);
  EXPECT_EQ(best->positions, (std::vector<std::uint32_t>{1, 3}));
}

TEST(BestSplit, ManyMachinesSearchTheFastest) {
  // Ten machines of one position each, here room for the input only: five of them are needed, and
  // the two slowest are never searched.
  std::vector<SplitMachine> machines{here(50)};
  for (int i = 0; i < 10; ++i) machines.push_back(remote("m" + std::to_string(i), 100, i < 2 ? 0.5 : 1.0));
  const auto best = best_split(uniform(4), machines, kLocal);
  ASSERT_TRUE(best);
  EXPECT_TRUE(best->fits);
  EXPECT_EQ(best->shares[0], 0.0);
  EXPECT_EQ(best->shares[1], 0.0);
  EXPECT_EQ(std::accumulate(best->positions.begin(), best->positions.end(), 0u), 5u);
  EXPECT_NEAR(best->decode_tokens_per_sec, 10.0, 1e-9);
}

TEST(BestSplit, AbsentWithoutARate) {
  const std::vector<SplitMachine> machines{here(1000), remote("a", 1000)};
  EXPECT_FALSE(best_split(uniform(3), machines, LocalSpeed{}));
  EXPECT_FALSE(best_split(uniform(3), {}, kLocal));
}

}  // namespace
}  // namespace quenrith::optimizer
