#include "optimizer/workload/bench_calls.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/records.hpp"

namespace quenrith::optimizer {
namespace {

// Everything llama-bench is given one value of.
using GroupKey = std::tuple<std::uint32_t, int, std::uint32_t, KvCacheType>;

GroupKey key_of(const BenchConfig& c) {
  const int fa = c.knobs.flash_attention ? (*c.knobs.flash_attention ? 1 : 0) : -1;
  return {c.gpu_layers, fa, c.knobs.micro_batch, c.knobs.kv_cache};
}

bool same_run(const BenchConfig& c, const runtime::LlamaBenchTest& t, std::uint64_t depth) {
  return t.n_threads == c.threads && t.n_gpu_layers == static_cast<std::int64_t>(c.gpu_layers) &&
         t.flash_attn == c.knobs.flash_attention && t.n_ubatch == c.knobs.micro_batch &&
         t.type_k == to_text(c.knobs.kv_cache) && t.type_v == to_text(c.knobs.kv_cache) && t.n_depth == depth;
}

}  // namespace

std::vector<BenchCall> bench_calls(const std::filesystem::path& file, const std::vector<BenchConfig>& configs,
                                   const Workload& workload, std::uint32_t repetitions) {
  std::map<GroupKey, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < configs.size(); ++i) groups[key_of(configs[i])].push_back(i);
  std::vector<BenchCall> calls;
  for (const auto& [key, members] : groups) {
    std::vector<std::uint32_t> threads;
    for (std::size_t i : members) threads.push_back(configs[i].threads);
    std::sort(threads.begin(), threads.end());
    threads.erase(std::unique(threads.begin(), threads.end()), threads.end());
    const BenchConfig& first = configs[members.front()];
    BenchCall call;
    call.configs = members;
    call.args = {"-m", core::display_path(file),
                 "-p", std::to_string(workload.prompt_tokens),
                 "-n", std::to_string(workload.gen_tokens),
                 "-d", std::to_string(workload.depth),
                 "-t", fmt::format("{}", fmt::join(threads, ",")),
                 "-ngl", std::to_string(first.gpu_layers),
                 "-fa", std::string(flash_attention_flag(first.knobs.flash_attention)),
                 "-ub", std::to_string(first.knobs.micro_batch),
                 "-ctk", std::string(to_text(first.knobs.kv_cache)),
                 "-ctv", std::string(to_text(first.knobs.kv_cache)),
                 "-r", std::to_string(std::max<std::uint32_t>(repetitions, 1)),
                 "-o", "json"};
    calls.push_back(std::move(call));
  }
  return calls;
}

std::optional<BenchFigures> figures_of(const BenchConfig& config, const Workload& workload,
                                       const std::vector<runtime::LlamaBenchTest>& tests) {
  std::optional<runtime::LlamaBenchTest> prompt;
  std::optional<runtime::LlamaBenchTest> generation;
  for (const runtime::LlamaBenchTest& t : tests) {
    if (!same_run(config, t, workload.depth)) continue;
    if (t.n_gen == 0 && t.n_prompt == workload.prompt_tokens) prompt = t;
    if (t.n_prompt == 0 && t.n_gen == workload.gen_tokens) generation = t;
  }
  if (!generation || (workload.prompt_tokens > 0 && !prompt)) return std::nullopt;
  return BenchFigures{.prompt = prompt, .generation = *generation};
}

}  // namespace quenrith::optimizer
