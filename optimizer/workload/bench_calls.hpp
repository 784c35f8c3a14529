// bench_calls: the llama-bench processes that time configurations of one file, and the
// figures each configuration gets back from their output.
//
// llama-bench runs every combination of the values it is given, each after its own warm-up, and
// prints prompt and generation tests apart. Configurations that are the whole product of their
// thread counts, flash-attention settings and micro-batches (one GPU-layer count and cache type)
// are one call; otherwise one call per setting, its thread counts as one list, so that no
// combination nobody asked for is timed. A model split across machines passes its servers
// (--rpc) to every call and its placement (-ngl, -ts) apart: a placement is a call of its own.
// Each call processes the workload's prompt and generates its tokens at its depth, `repetitions` times. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "optimizer/workload/llama_knobs.hpp"
#include "optimizer/workload/workload.hpp"
#include "runtime/llama_bench_output.hpp"

namespace quenrith::optimizer {

struct BenchConfig {
  std::uint32_t threads = 1;
  std::uint32_t gpu_layers = 0;  // a placement's own count replaces it
  LlamaKnobs knobs;
  std::string rpc = {};  // the servers a split model runs across ("host:port,..."); empty: none
};

struct BenchCall {
  std::vector<std::string> args;    // llama-bench's arguments, its program aside
  std::vector<std::size_t> configs;  // the configurations it times, as indices into the given list
};

std::vector<BenchCall> bench_calls(const std::filesystem::path& file, const std::vector<BenchConfig>& configs,
                                   const Workload& workload, std::uint32_t repetitions);

// One configuration's tests: its prompt test (absent for a workload without a prompt) and its
// generation test, both at the workload's depth.
struct BenchFigures {
  std::optional<runtime::LlamaBenchTest> prompt;
  runtime::LlamaBenchTest generation;
};

// The figures of `config` among `tests`; absent when llama-bench printed no test of it.
std::optional<BenchFigures> figures_of(const BenchConfig& config, const Workload& workload,
                                       const std::vector<runtime::LlamaBenchTest>& tests);

}  // namespace quenrith::optimizer
