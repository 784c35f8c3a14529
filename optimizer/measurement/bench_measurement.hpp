// bench_measurement: a measurement's llama.cpp configurations timed with llama-bench itself.
//
// Each configuration is tried with llama.cpp's knobs as well: flash attention on and off, and a
// micro-batch of 128 beside the default 512 where the prompt is longer than 128 tokens (a shorter
// one fits either). The default configuration keeps llama.cpp's defaults, so the winner is
// compared with what a user gets without flags. Successive halving over llama-bench calls
// (bench_halving.hpp) ranks them by the workload's request time; every call is checked for other
// work beside it, run once more when there was, and its configurations marked disturbed when
// still so. Configurations that differ only in what llama-bench does not vary (the batch size)
// are timed once, as the first of them. Progress goes to `sink`, a line per call. Blocks while
// llama-bench runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/progress.hpp"
#include "core/records.hpp"
#include "optimizer/measurement/measure_report.hpp"
#include "optimizer/measurement/run_files.hpp"
#include "optimizer/measurement/successive_halving.hpp"
#include "optimizer/workload/workload.hpp"

namespace quenrith::optimizer {

struct BenchMeasured {
  std::vector<MeasuredRow> rows;          // quality and frontier left for the caller
  std::vector<FailedConfig> failures;
  std::optional<MeasuredRow> baseline;    // the default configuration's row, when measured
  bool budget_exhausted = false;
};

// `configs` are llama.cpp's, `baseline` an index into them.
BenchMeasured measure_with_llama_bench(const std::filesystem::path& bench, const std::vector<core::RuntimeConfig>& configs,
                                       std::optional<std::size_t> baseline, const RunFiles& files,
                                       const Workload& workload, const HalvingSettings& settings,
                                       const std::function<double()>& now, core::LineSink& sink);

// The knobs each configuration is tried with for `workload`: the defaults, flash attention on
// and off, and a micro-batch of 128 where the prompt is longer than 128 tokens.
std::vector<LlamaKnobs> knob_variants(const Workload& workload);

}  // namespace quenrith::optimizer
