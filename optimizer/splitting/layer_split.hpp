// layer_split: a GGUF model's layers placed on several machines as llama.cpp places them, and
// how fast each placement would run.
//
// llama.cpp keeps the input layer (token embedding) on this machine's processor and places the
// model's blocks and its output layer (positions 0..block_count, the output last) on the devices:
// with `-ngl N` the last N positions go to the devices (the first block_count + 1 - N stay on this
// machine's processor), RPC servers first, in the order `--rpc` names them, each taking the
// positions that fall within its share of `--tensor-split` (absent: shares in proportion to each
// device's free memory), by llama.cpp's own rule (`assign_positions`, src/llama-model.cpp).
//
// A token passes the machines in that order and comes back: every remote machine holding
// positions is one hop from the one before, plus one hop back to this machine. Decoding a token
// costs each machine its positions' bytes read at its speed (a remote machine's speed is this
// machine's times its `speed_ratio`: rpc-server does not report its own), plus every hop's
// network cost (kRoundTripsPerHop round trips and the token's activations over the throughput);
// a prompt costs the same with its tokens' activations, passing the machines once per micro-batch.
// A link whose throughput is unknown (0) adds only its round trips. Memory counts weights and
// KV cache, not llama.cpp's compute buffers. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/enums.hpp"
#include "core/records.hpp"

namespace quenrith::optimizer {

// A position's bytes at one quantisation: the blocks' and the output layer's weights and cache.
struct PositionBytes {
  std::vector<double> stored_mib;      // block_count + 1 entries, the output last; weights and KV cache
  std::vector<double> per_token_bytes;  // what decoding one token reads of each (weights)
  double input_stored_mib = 0.0;        // the token embedding (and what else stays on this machine)
  double input_per_token_bytes = 0.0;   // a token's row of the embedding, and the rest read whole
  // Of stored_mib.back(): the token embedding's copy that serves as the output layer in a model
  // without one of its own. llama.cpp makes that copy only where the output layer is placed off
  // this machine's processor; on it, the output shares the input's tensor.
  double output_duplicate_mib = 0.0;
  std::uint64_t activation_bytes = 0;   // one token's activations between machines: F32 embedding
};

// Absent without tensor infos, a block count (at most one per tensor), the shape the KV cache
// needs (core/kv_cache.hpp) or the embedding length, or for a quantisation llama-quantize does
// not write.
std::optional<PositionBytes> position_bytes(const core::ModelIR& ir, core::QuantizationStrategy quantization,
                                            std::uint32_t context_length);

// One machine a model may be placed on.
struct SplitMachine {
  std::string name;                // "this machine" or the server's "host:port"
  bool local = false;              // this machine: its positions need no hop
  double memory_mib = 0.0;         // what the model may take there (this machine: the input layer too)
  double free_mib = 0.0;           // what the device reports free (llama.cpp's default shares)
  double speed_ratio = 1.0;        // its decoding speed over this machine's (this machine's own: unused)
  double round_trip_ms = 0.0;      // reaching it (remote machines)
  double throughput_mb_per_s = 0.0;
};

// Network round trips per hop and token: the activations sent, the result fetched.
inline constexpr double kRoundTripsPerHop = 2.0;

// Which device (index into the remote machines, in order) holds each position; -1: this
// machine's processor. `shares` one per remote machine, taken as float as llama.cpp takes them; a
// negative or non-finite share counts as 0. llama.cpp's default, shares all zero, stands for each
// device's free memory, which the caller substitutes (predict_split does); left all zero here
// they are equal, as devices that report no memory all fall back to the host's figure. Without
// remote machines every position is this machine's.
std::vector<int> assign_positions(std::uint32_t block_count, std::uint32_t gpu_layers,
                                  std::span<const double> shares);

struct SplitPrediction {
  std::uint32_t gpu_layers = 0;                 // -ngl
  std::vector<double> shares;                   // --tensor-split, one per remote machine
  std::vector<std::uint32_t> positions;         // per machine, this machine first, then the remote ones
  std::vector<double> used_mib;                 // per machine, the same order
  bool fits = false;                            // every machine within its memory
  std::uint32_t hops = 0;
  double decode_tokens_per_sec = 0.0;
  std::optional<double> prompt_tokens_per_sec;  // absent without this machine's prompt figure
  double network_ms_per_token = 0.0;            // of the decoding time

  // "3,1" for llama-server's and llama-cli's --tensor-split, "3/1" with separator '/' for
  // llama-bench's (whose ',' separates values to try); whole numbers where the shares are. Empty
  // when every share is 0: the flag is left out, and llama.cpp splits by free memory.
  std::string tensor_split_text(char separator = ',') const;
};

// What this machine does alone with the whole model: the rates the split scales.
struct LocalSpeed {
  double decode_tokens_per_sec = 0.0;
  std::optional<double> prompt_tokens_per_sec;
  std::uint32_t prompt_tokens = 0;
};

// `machines`: this machine first (`local` set), then the remote ones (each of an RPC server's
// devices one) in --rpc order. Shares all zero: by the remote machines' free_mib. Without
// machines, or with this machine's decoding rate or the model's per-token bytes not above 0, no
// rate (0) and nothing fits; a remote machine whose speed_ratio is not above 0 holding positions:
// no rate. The KV cache's reads are not in per_token_bytes: this machine's rate holds them, and
// they split with the blocks much as the weights do.
SplitPrediction predict_split(const PositionBytes& bytes, std::span<const SplitMachine> machines,
                              const LocalSpeed& local, std::uint32_t gpu_layers, std::span<const double> shares);

// llama.cpp's default: every position on the remote machines (-ngl block_count + 1), shares by
// free memory.
SplitPrediction default_split(const PositionBytes& bytes, std::span<const SplitMachine> machines,
                              const LocalSpeed& local);

// The placement predicted fastest among those that fit: which machines take part and how many
// positions each (the faster first, this machine without a hop); absent when none fits. Every
// subset of the remote machines is tried, of at most kMaxSearchedRemotes: above, of the fastest
// that many (then the larger memory), the others left out (share 0). Within a subset the blocks
// go to the fastest machines first (this machine first among equals, then the larger memory), each
// taking as many as would fit were they the model's largest blocks, and the output layer to the
// subset's last machine in --rpc order (this machine's when the subset is empty: -ngl 0). Ties
// go to the fewer hops.
inline constexpr std::size_t kMaxSearchedRemotes = 8;
std::optional<SplitPrediction> best_split(const PositionBytes& bytes, std::span<const SplitMachine> machines,
                                          const LocalSpeed& local);

}  // namespace quenrith::optimizer
