/*
 * Builds llama-bench command lines for a list of configurations, then picks each configuration's
 * own tests out of the parsed output. On the way out, configurations are grouped by the settings
 * that must stay fixed within a call, and each group becomes one call or is split further. On the
 * way back, a configuration is matched by its field values, not by its position in the output.
 * Both directions take the GPU-layer count from the same helper, so what is passed as -ngl is also
 * what is looked for in the results.
 */
#include "optimizer/workload/bench_calls.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>


namespace quenrith::optimizer {
namespace {

// The values llama-bench is given one list of per call, as its flags print them.
int flash_key(const std::optional<bool>& flash_attention) { return flash_attention ? (*flash_attention ? 1 : 0) : -1; }

std::uint32_t layers_of(const BenchConfig& c) { return c.knobs.placement ? c.knobs.placement->gpu_layers : c.gpu_layers; }

// An unset flash-attention setting matches only a test that also reports none, so "auto" and "on"
// stay separate runs. One cache type is compared with both type_k and type_v because a call passes
// it as both -ctk and -ctv.
bool same_run(const BenchConfig& c, const runtime::LlamaBenchTest& t, std::uint64_t depth) {
  return t.n_threads == c.threads && t.n_gpu_layers == static_cast<std::int64_t>(layers_of(c)) &&
         t.flash_attn == c.knobs.flash_attention && t.n_ubatch == c.knobs.micro_batch &&
         t.type_k == to_text(c.knobs.kv_cache) && t.type_v == to_text(c.knobs.kv_cache) && t.n_depth == depth;
}

template <typename T>
std::vector<T> distinct(std::vector<T> values) {
  // std::unique drops only adjacent equals, so the sort must come first. It also puts the flag
  // lists in ascending order: threads 4, 1, 2, 4 become 1,2,4.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// One call timing exactly `members`, all of one GPU-layer count and KV-cache type, when they are
// the whole product of their thread counts, flash-attention settings and micro-batches.
std::optional<BenchCall> product_call(const std::filesystem::path& file, const std::vector<BenchConfig>& configs,
                                      const std::vector<std::size_t>& members, const Workload& workload,
                                      std::uint32_t repetitions) {
  std::vector<std::uint32_t> threads, micro_batches;
  std::vector<int> flash;
  std::vector<std::tuple<std::uint32_t, int, std::uint32_t>> combinations;
  for (std::size_t i : members) {
    const BenchConfig& c = configs[i];
    threads.push_back(c.threads);
    flash.push_back(flash_key(c.knobs.flash_attention));
    micro_batches.push_back(c.knobs.micro_batch);
    combinations.emplace_back(c.threads, flash.back(), c.knobs.micro_batch);
  }
  threads = distinct(std::move(threads));
  flash = distinct(std::move(flash));
  micro_batches = distinct(std::move(micro_batches));
  // Duplicate configurations collapse before the count, so they don't spoil a product. Threads
  // {1,2}, flash {auto,off} and micro-batches {128,512} need 8 distinct combinations; with 7 the
  // call would time one nobody asked for.
  if (distinct(std::move(combinations)).size() != threads.size() * flash.size() * micro_batches.size()) {
    return std::nullopt;
  }
  std::vector<std::string_view> flash_flags;
  // Undoes flash_key: -1 is unset, 0 off, 1 on.
  for (const int f : flash) flash_flags.push_back(flash_attention_flag(f < 0 ? std::nullopt : std::optional<bool>(f == 1)));
  // Any member could supply the shared settings, since the caller groups by them; `members` must
  // not be empty.
  const BenchConfig& first = configs[members.front()];
  BenchCall call;
  // Duplicates keep their own indices here, though the call times them once.
  call.configs = members;
  // The path's bytes: its display form could name another file, or none.
  call.args = {"-m", file.string(),
               "-p", std::to_string(workload.prompt_tokens),
               "-n", std::to_string(workload.gen_tokens),
               "-d", std::to_string(workload.depth),
               "-t", fmt::format("{}", fmt::join(threads, ",")),
               "-ngl", std::to_string(layers_of(first)),
               "-fa", fmt::format("{}", fmt::join(flash_flags, ",")),
               "-ub", fmt::format("{}", fmt::join(micro_batches, ",")),
               "-ctk", std::string(to_text(first.knobs.kv_cache)),
               "-ctv", std::string(to_text(first.knobs.kv_cache)),
               "-r", std::to_string(std::max<std::uint32_t>(repetitions, 1)),
               "-o", "json"};
  if (!first.rpc.empty()) {
    call.args.insert(call.args.end(), {"--rpc", first.rpc});
    // llama-bench separates one setting's shares with '/' (',' separates settings).
    if (first.knobs.placement) {
      std::string shares = first.knobs.placement->tensor_split;
      std::replace(shares.begin(), shares.end(), ',', '/');
      call.args.insert(call.args.end(), {"-ts", shares});
    }
  }
  return call;
}

}  // namespace

std::vector<BenchCall> bench_calls(const std::filesystem::path& file, const std::vector<BenchConfig>& configs,
                                   const Workload& workload, std::uint32_t repetitions) {
  // GPU layers, the cache type, the servers and the placement split calls always; within them, one call when the
  // configurations are a whole product, else one per flash-attention and micro-batch setting,
  // whose thread counts always are.
  using Group = std::tuple<std::uint32_t, KvCacheType, std::string, std::string>;
  std::map<Group, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const BenchConfig& c = configs[i];
    groups[{layers_of(c), c.knobs.kv_cache, c.rpc, c.knobs.placement ? c.knobs.placement->tensor_split : ""}].push_back(i);
  }
  // Calls come out in key order, not in the order of `configs`; the indices in each call lead back
  // to the configurations.
  std::vector<BenchCall> calls;
  for (const auto& [key, members] : groups) {
    if (auto whole = product_call(file, configs, members, workload, repetitions)) {
      calls.push_back(std::move(*whole));
      continue;
    }
    std::map<std::pair<int, std::uint32_t>, std::vector<std::size_t>> settings;
    for (std::size_t i : members) {
      settings[{flash_key(configs[i].knobs.flash_attention), configs[i].knobs.micro_batch}].push_back(i);
    }
    // The dereference cannot fail: with a single flash setting and micro-batch, the distinct
    // combinations are exactly the distinct thread counts.
    for (const auto& [setting, same] : settings) calls.push_back(*product_call(file, configs, same, workload, repetitions));
  }
  return calls;
}

std::optional<BenchFigures> figures_of(const BenchConfig& config, const Workload& workload,
                                       const std::vector<runtime::LlamaBenchTest>& tests) {
  std::optional<runtime::LlamaBenchTest> prompt;
  std::optional<runtime::LlamaBenchTest> generation;
  for (const runtime::LlamaBenchTest& t : tests) {
    if (!same_run(config, t, workload.depth)) continue;
    // When several tests match, the last one is kept.
    if (t.n_gen == 0 && t.n_prompt == workload.prompt_tokens) prompt = t;
    if (t.n_prompt == 0 && t.n_gen == workload.gen_tokens) generation = t;
  }
  // A missing prompt test matters only if the workload has a prompt; a missing generation test
  // always leaves the configuration without figures.
  if (!generation || (workload.prompt_tokens > 0 && !prompt)) return std::nullopt;
  return BenchFigures{.prompt = prompt, .generation = *generation};
}

}  // namespace quenrith::optimizer
