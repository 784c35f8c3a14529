// llama_bench_output: the tests `llama-bench -o json` printed.
//
// llama-bench prints one JSON list with an object per test: a prompt test has `n_prompt` above
// zero and `n_gen` zero, a generation test the other way round, both after `n_depth` tokens of
// context already filled. Each names the configuration it ran (threads, micro-batch, flash
// attention, KV-cache types, GPU layers), the model's size in bytes (`model_size`) and
// parameters (`model_n_params`), and the rate of every repetition (`samples_ts`, tokens per
// second), of which the median is the test's figure; older builds without samples give their
// mean (`avg_ts`). Builds before depths and automatic flash attention lack `n_depth` (no
// context filled) and print flash attention as true or false; -1 is "auto". The logical batch
// (`n_batch`) is read where printed. Pure functions;
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quenrith::runtime {

struct LlamaBenchTest {
  std::uint64_t n_prompt = 0;
  std::uint64_t n_gen = 0;
  std::uint64_t n_depth = 0;
  std::uint32_t n_threads = 0;
  std::uint32_t n_ubatch = 0;
  std::optional<std::uint32_t> n_batch;  // the logical batch; absent where a build does not print it
  std::optional<bool> flash_attn;  // absent: llama.cpp decides ("auto")
  std::string type_k;              // the KV cache's types: "f16", "q8_0", ...
  std::string type_v;
  std::int64_t n_gpu_layers = 0;
  std::uint64_t model_size = 0;      // bytes
  std::uint64_t model_n_params = 0;
  std::vector<double> samples;       // every repetition's tokens per second
  double tokens_per_sec = 0.0;       // the median of the repetitions
};

// Errors: not JSON ("llama-bench printed no JSON: ..."), not a list of tests, a test without
// its counts or configuration, or without a finite positive rate.
core::Result<std::vector<LlamaBenchTest>> parse_llama_bench_json(std::string_view text);

}  // namespace quenrith::runtime
