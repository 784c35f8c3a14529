#include "optimizer/splitting/layer_split.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <string_view>

#include <fmt/format.h>

#include "core/ggml_type.hpp"
#include "core/kv_cache.hpp"
#include "optimizer/prediction/quantized_size.hpp"

namespace quenrith::optimizer {
namespace {

constexpr double kBytesPerMib = 1024.0 * 1024.0;
constexpr double kBytesPerMb = 1e6;
constexpr std::uint64_t kF32Bytes = 4;

// The block a tensor named "blk.N.…" belongs to.
std::optional<std::uint32_t> block_of(std::string_view name) {
  constexpr std::string_view prefix = "blk.";
  if (!name.starts_with(prefix)) return std::nullopt;
  const char* first = name.data() + prefix.size();
  const char* last = name.data() + name.size();
  std::uint32_t block = 0;
  const auto [end, error] = std::from_chars(first, last, block);
  if (error != std::errc{} || end == first || end == last || *end != '.') return std::nullopt;
  return block;
}

bool is_output_layer(std::string_view name) {
  return name.starts_with("output.") || name.starts_with("output_norm.");
}

// Of an embedding's bytes, the one row a token looks up (every dimension after the first counts rows).
double one_row(const core::TensorInfo& tensor, double bytes) {
  double rows = 1.0;
  for (std::size_t d = 1; d < tensor.shape.size(); ++d) rows *= static_cast<double>(tensor.shape[d]);
  return rows > 0.0 ? bytes / rows : 0.0;
}

float share_of(double share) { return std::isfinite(share) && share > 0.0 ? static_cast<float>(share) : 0.0f; }

bool all_zero(std::span<const double> shares) {
  return std::all_of(shares.begin(), shares.end(), [](double s) { return share_of(s) == 0.0f; });
}

// Free memory as llama.cpp reads it, in bytes, for its default shares.
std::vector<double> free_memory_shares(std::span<const SplitMachine> remotes) {
  std::vector<double> shares;
  for (const SplitMachine& m : remotes) {
    const double bytes = std::isfinite(m.free_mib) && m.free_mib > 0.0 ? std::floor(m.free_mib * kBytesPerMib) : 0.0;
    shares.push_back(bytes);
  }
  return shares;
}

// Seconds one hop to `machine` adds for `bytes` of activations over `round_trips` round trips.
double hop_seconds(const SplitMachine& machine, double round_trips, double bytes) {
  double seconds = 0.0;
  if (std::isfinite(machine.round_trip_ms) && machine.round_trip_ms > 0.0) {
    seconds += round_trips * machine.round_trip_ms / 1000.0;
  }
  if (std::isfinite(machine.throughput_mb_per_s) && machine.throughput_mb_per_s > 0.0) {
    seconds += bytes / (machine.throughput_mb_per_s * kBytesPerMb);
  }
  return seconds;
}

// The network's seconds for one pass of `bytes` through every remote machine holding positions
// and back; `holders` in --rpc order, indices into `remotes`.
double network_seconds(std::span<const SplitMachine> remotes, const std::vector<std::size_t>& holders,
                       double round_trips, double bytes) {
  if (holders.empty()) return 0.0;
  double seconds = 0.0;
  for (const std::size_t r : holders) seconds += hop_seconds(remotes[r], round_trips, bytes);
  return seconds + hop_seconds(remotes[holders.back()], round_trips, bytes);  // the way back
}

double total_per_token_bytes(const PositionBytes& bytes) {
  return std::accumulate(bytes.per_token_bytes.begin(), bytes.per_token_bytes.end(), bytes.input_per_token_bytes);
}

}  // namespace

std::optional<PositionBytes> position_bytes(const core::ModelIR& ir, core::QuantizationStrategy quantization,
                                            std::uint32_t context_length) {
  const auto blocks = core::block_count(ir);
  // Every block has tensors of its own: a count above the tensors' is not the file's blocks.
  if (!blocks || *blocks == 0 || *blocks > ir.tensors.size()) return std::nullopt;
  const auto types = model_tensor_types(ir, quantization);
  if (!types || types->size() != ir.tensors.size()) return std::nullopt;
  const auto cache = core::kv_cache_size(ir, context_length, core::kF16CacheElementBytes, core::kDefaultMicroBatch);
  if (!cache) return std::nullopt;
  if (!ir.hidden_size || *ir.hidden_size == 0) return std::nullopt;

  const std::uint32_t output = *blocks;
  const bool own_output = has_own_output(ir.tensors);
  std::vector<double> stored(std::size_t{*blocks} + 1, 0.0);
  std::vector<double> per_token(stored.size(), 0.0);
  double input_stored = 0.0;
  double input_per_token = 0.0;
  double duplicate = 0.0;
  for (std::size_t i = 0; i < ir.tensors.size(); ++i) {
    const core::TensorInfo& t = ir.tensors[i];
    const double b =
        static_cast<double>(core::ggml_tensor_bytes((*types)[i], t.shape).value_or(t.bytes));
    if (const auto block = block_of(t.name); block && *block < *blocks) {
      stored[*block] += b;
      per_token[*block] += b;
    } else if (is_output_layer(t.name)) {
      stored[output] += b;
      per_token[output] += b;
    } else if (t.name == kTokenEmbeddingTensor) {
      input_stored += b;
      input_per_token += one_row(t, b);
      if (!own_output) {
        // The output layer multiplies by the whole embedding, from a copy on the output's device.
        duplicate += b;
        stored[output] += b;
        per_token[output] += b;
      }
    } else {
      input_stored += b;
      input_per_token += b;
    }
  }
  // Each block's cache sits with the block (llama.cpp offloads the KV cache with its layer). The
  // file does not say which layers are windowed; the full and windowed layers alternate with a
  // short period, so an even spread gives any run of blocks about its share of each cache.
  const double cache_per_block = cache->bytes() / static_cast<double>(*blocks);
  for (std::uint32_t b = 0; b < *blocks; ++b) stored[b] += cache_per_block;

  PositionBytes result;
  for (double& s : stored) s /= kBytesPerMib;
  result.stored_mib = std::move(stored);
  result.per_token_bytes = std::move(per_token);
  result.input_stored_mib = input_stored / kBytesPerMib;
  result.input_per_token_bytes = input_per_token;
  result.output_duplicate_mib = duplicate / kBytesPerMib;
  result.activation_bytes = std::uint64_t{*ir.hidden_size} * kF32Bytes;
  return result;
}

std::vector<int> assign_positions(std::uint32_t block_count, std::uint32_t gpu_layers,
                                  std::span<const double> shares) {
  const std::int64_t layers = block_count;
  std::vector<int> device(static_cast<std::size_t>(layers) + 1, -1);
  if (shares.empty()) return device;

  // llama.cpp's split points: the shares summed and normalised, in float.
  std::vector<float> splits(shares.size());
  const bool zero = all_zero(shares);
  for (std::size_t i = 0; i < shares.size(); ++i) splits[i] = zero ? 1.0f : share_of(shares[i]);
  float split_sum = 0.0f;
  for (float& s : splits) {
    split_sum += s;
    s = split_sum;
  }
  for (float& s : splits) s /= split_sum;

  const std::int64_t gpu_start = std::max<std::int64_t>(layers + 1 - std::int64_t{gpu_layers}, 0);
  const std::int64_t act_gpu_layers = std::min<std::int64_t>(gpu_layers, layers + 1);
  for (std::int64_t il = 0; il <= layers; ++il) {
    if (il < gpu_start || il - gpu_start >= act_gpu_layers) continue;
    const float point = static_cast<float>(il - gpu_start) / static_cast<float>(act_gpu_layers);
    const auto found = std::upper_bound(splits.begin(), splits.end(), point);
    // A point can pass the last split only by rounding; llama.cpp would fail there, the last device takes it.
    device[static_cast<std::size_t>(il)] = static_cast<int>(std::min<std::ptrdiff_t>(
        found - splits.begin(), static_cast<std::ptrdiff_t>(splits.size()) - 1));
  }
  return device;
}

std::string SplitPrediction::tensor_split_text(char separator) const {
  if (all_zero(shares)) return "";
  std::string text;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    if (i > 0) text += separator;
    const double share = std::isfinite(shares[i]) && shares[i] > 0.0 ? shares[i] : 0.0;
    if (share == std::floor(share) && share < 1e15) {
      text += fmt::format("{}", static_cast<std::uint64_t>(share));
    } else {
      text += fmt::format("{}", share);
    }
  }
  return text;
}

SplitPrediction predict_split(const PositionBytes& bytes, std::span<const SplitMachine> machines,
                              const LocalSpeed& local, std::uint32_t gpu_layers, std::span<const double> shares) {
  SplitPrediction prediction;
  prediction.gpu_layers = gpu_layers;
  prediction.shares.assign(shares.begin(), shares.end());
  if (machines.empty() || bytes.stored_mib.empty() || bytes.per_token_bytes.size() != bytes.stored_mib.size()) {
    return prediction;
  }
  const std::span<const SplitMachine> remotes = machines.subspan(1);
  prediction.shares.resize(remotes.size(), 0.0);
  const std::uint32_t block_count = static_cast<std::uint32_t>(bytes.stored_mib.size() - 1);
  const std::vector<double> placed_shares =
      all_zero(prediction.shares) ? free_memory_shares(remotes) : prediction.shares;
  const std::vector<int> device = assign_positions(block_count, gpu_layers, placed_shares);

  prediction.positions.assign(machines.size(), 0);
  prediction.used_mib.assign(machines.size(), 0.0);
  prediction.used_mib[0] = bytes.input_stored_mib;
  std::vector<double> read(machines.size(), 0.0);
  read[0] = bytes.input_per_token_bytes;
  for (std::size_t p = 0; p < device.size(); ++p) {
    const std::size_t m = static_cast<std::size_t>(device[p] + 1);
    ++prediction.positions[m];
    prediction.used_mib[m] += bytes.stored_mib[p];
    read[m] += bytes.per_token_bytes[p];
  }
  // On this machine's processor the output layer uses the input's embedding, not a copy.
  if (device.back() == -1) prediction.used_mib[0] -= bytes.output_duplicate_mib;

  prediction.fits = true;
  for (std::size_t m = 0; m < machines.size(); ++m) {
    if (!(prediction.used_mib[m] <= machines[m].memory_mib)) prediction.fits = false;
  }

  std::vector<std::size_t> holders;
  for (std::size_t r = 0; r < remotes.size(); ++r) {
    if (prediction.positions[r + 1] > 0) holders.push_back(r);
  }
  prediction.hops = holders.empty() ? 0 : static_cast<std::uint32_t>(holders.size() + 1);

  // Each machine's share of this machine's time for the whole model, at its own speed.
  const double total = total_per_token_bytes(bytes);
  if (!(local.decode_tokens_per_sec > 0.0) || !std::isfinite(local.decode_tokens_per_sec) || !(total > 0.0)) {
    prediction.fits = false;
    return prediction;
  }
  double compute_fraction = read[0] / total;
  for (std::size_t r = 0; r < remotes.size(); ++r) {
    if (read[r + 1] == 0.0) continue;
    const double ratio = remotes[r].speed_ratio;
    if (!(ratio > 0.0) || !std::isfinite(ratio)) return prediction;  // a machine that cannot decode
    compute_fraction += read[r + 1] / total / ratio;
  }

  const double activations = static_cast<double>(bytes.activation_bytes);
  const double decode_network = network_seconds(remotes, holders, kRoundTripsPerHop, activations);
  prediction.network_ms_per_token = decode_network * 1000.0;
  prediction.decode_tokens_per_sec = 1.0 / (compute_fraction / local.decode_tokens_per_sec + decode_network);

  const std::optional<double> prompt_rate = local.prompt_tokens_per_sec;
  if (prompt_rate && *prompt_rate > 0.0 && std::isfinite(*prompt_rate) && local.prompt_tokens > 0) {
    const double tokens = local.prompt_tokens;
    // The prompt is evaluated one micro-batch at a time, each passing every machine.
    const double batches = std::ceil(tokens / static_cast<double>(core::kDefaultMicroBatch));
    const double seconds = compute_fraction * tokens / *prompt_rate +
                           network_seconds(remotes, holders, kRoundTripsPerHop * batches, tokens * activations);
    prediction.prompt_tokens_per_sec = tokens / seconds;
  }
  return prediction;
}

SplitPrediction default_split(const PositionBytes& bytes, std::span<const SplitMachine> machines,
                              const LocalSpeed& local) {
  const std::uint32_t positions = static_cast<std::uint32_t>(bytes.stored_mib.size());
  const std::vector<double> zero(machines.empty() ? 0 : machines.size() - 1, 0.0);
  return predict_split(bytes, machines, local, positions, zero);
}

namespace {

// The fastest first: this machine first among equals (no hop), then the larger memory, then the
// --rpc order.
bool faster(const SplitMachine& a, std::size_t ia, const SplitMachine& b, std::size_t ib) {
  const double ra = a.local ? 1.0 : a.speed_ratio;
  const double rb = b.local ? 1.0 : b.speed_ratio;
  if (ra != rb) return ra > rb;
  if (a.local != b.local) return a.local;
  if (a.memory_mib != b.memory_mib) return a.memory_mib > b.memory_mib;
  return ia < ib;
}

// How many blocks fit in `room` MiB, even if they were the model's largest.
std::uint32_t blocks_within(const std::vector<double>& largest_first, double room) {
  std::uint32_t count = 0;
  double used = 0.0;
  for (const double b : largest_first) {
    if (!(used + b <= room)) break;
    used += b;
    ++count;
  }
  return count;
}

// Positions per machine (this machine first) for the remote machines in `subset`; absent when
// the blocks do not fit.
std::optional<std::vector<std::uint32_t>> allot(const PositionBytes& bytes, std::span<const SplitMachine> machines,
                                                const std::vector<std::size_t>& subset,
                                                const std::vector<double>& largest_first) {
  std::vector<double> room(machines.size(), 0.0);
  room[0] = machines[0].memory_mib - bytes.input_stored_mib;
  for (const std::size_t m : subset) room[m] = machines[m].memory_mib;
  std::vector<std::uint32_t> counts(machines.size(), 0);
  // The output layer goes to the last device in --rpc order; on this machine it needs no copy.
  const std::size_t output_holder = subset.empty() ? 0 : subset.back();
  room[output_holder] -= bytes.stored_mib.back() - (output_holder == 0 ? bytes.output_duplicate_mib : 0.0);
  if (!(room[output_holder] >= 0.0)) return std::nullopt;
  counts[output_holder] = 1;

  std::vector<std::size_t> order{0};
  order.insert(order.end(), subset.begin(), subset.end());
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return faster(machines[a], a, machines[b], b); });
  std::uint32_t remaining = static_cast<std::uint32_t>(largest_first.size());
  for (const std::size_t m : order) {
    const std::uint32_t take = std::min(remaining, blocks_within(largest_first, room[m]));
    counts[m] += take;
    remaining -= take;
  }
  if (remaining > 0) return std::nullopt;
  return counts;
}

}  // namespace

std::optional<SplitPrediction> best_split(const PositionBytes& bytes, std::span<const SplitMachine> machines,
                                          const LocalSpeed& local) {
  if (machines.empty() || bytes.stored_mib.empty()) return std::nullopt;
  const std::uint32_t positions = static_cast<std::uint32_t>(bytes.stored_mib.size());
  std::vector<double> largest_first(bytes.stored_mib.begin(), bytes.stored_mib.end() - 1);
  std::sort(largest_first.begin(), largest_first.end(), std::greater<>());

  // The remote machines searched: all of them, or the fastest kMaxSearchedRemotes.
  std::vector<std::size_t> searched(machines.size() - 1);
  std::iota(searched.begin(), searched.end(), std::size_t{1});
  std::sort(searched.begin(), searched.end(),
            [&](std::size_t a, std::size_t b) { return faster(machines[a], a, machines[b], b); });
  if (searched.size() > kMaxSearchedRemotes) searched.resize(kMaxSearchedRemotes);
  std::sort(searched.begin(), searched.end());

  std::optional<SplitPrediction> best;
  for (std::uint32_t mask = 0; mask < (1u << searched.size()); ++mask) {
    std::vector<std::size_t> subset;
    for (std::size_t i = 0; i < searched.size(); ++i) {
      if (mask & (1u << i)) subset.push_back(searched[i]);
    }
    const auto counts = allot(bytes, machines, subset, largest_first);
    if (!counts) continue;
    std::vector<double> shares(machines.size() - 1, 0.0);
    for (std::size_t m = 1; m < machines.size(); ++m) shares[m - 1] = (*counts)[m];
    SplitPrediction candidate = predict_split(bytes, machines, local, positions - (*counts)[0], shares);
    if (!candidate.fits || !(candidate.decode_tokens_per_sec > 0.0)) continue;
    const bool better = !best || candidate.decode_tokens_per_sec > best->decode_tokens_per_sec ||
                        (candidate.decode_tokens_per_sec == best->decode_tokens_per_sec && candidate.hops < best->hops);
    if (better) best = std::move(candidate);
  }
  return best;
}

}  // namespace quenrith::optimizer
