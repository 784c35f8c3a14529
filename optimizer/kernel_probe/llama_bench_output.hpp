// llama_bench_output: the tests `llama-bench -o json` printed.
//
// llama-bench prints one JSON list with an object per test: a prompt test has `n_prompt` above
// zero and `n_gen` zero, a generation test the other way round. Each holds the model's size in
// bytes (`model_size`) and parameters (`model_n_params`), and the rate of every repetition
// (`samples_ts`, tokens per second), of which the median is the test's figure; older builds
// without samples give their mean (`avg_ts`). Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quenrith::optimizer {

struct LlamaBenchTest {
  std::uint64_t n_prompt = 0;
  std::uint64_t n_gen = 0;
  std::uint64_t model_size = 0;      // bytes
  std::uint64_t model_n_params = 0;
  double tokens_per_sec = 0.0;       // the median of the repetitions
};

// Errors: not JSON ("llama-bench printed no JSON: ..."), not a list of tests, a test without
// its counts, or without a finite positive rate.
core::Result<std::vector<LlamaBenchTest>> parse_llama_bench_json(std::string_view text);

}  // namespace quenrith::optimizer
