// measure: the fastest configuration of a model on this machine, found by running it.
//
// Where `optimize` trusts estimates, this runs the real tools: the candidate grid of the
// staged pipeline (hardware summary, model figures, runtime preselection), narrowed to the
// runtimes whose programs are installed (the others are named once, with their install hint),
// ordered by the decoding speed plan.hpp predicts for each (the model-blind estimate breaks
// ties and orders what cannot be predicted). For a GGUF source every quantisation is made for real with
// llama-quantize (quantized_copies.hpp) and the copy is what runs; quantisations more precise
// than the source are skipped, and an F16 source runs as it is. An ONNX source runs as it is.
//
// Each configuration is measured one run at a time (runs that share processors distort each
// other), a warm-up run first, then timed runs, with successive halving inside the time budget
// (successive_halving.hpp); every figure is a median. The runtime's default configuration
// (llama.cpp: all cores, no GPU layers, the source's own quantisation) is always measured in
// full so that the winner can be compared with it. Before anything runs, half a second of
// processor counters tells whether other processes keep the machine busy; the report says so.
//
// After the runs, each runtime's measured speed over its prediction is kept for this machine
// (machine_bandwidth.hpp), so later predictions start from what it really did: from its
// processor-only row on every core that came closest to the bandwidth bound (other work only
// slows runs down).
//
// Progress goes to `sink`, one line per run. The chosen copy is written to the output path
// (a GGUF source only), and the report is cached under a key of its own. Errors: the format,
// the model file, a missing llama-quantize when no quantisation can be measured without it,
// free disk space, no installed runtime, or every candidate failing (with each reason).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "core/records.hpp"
#include "optimizer/progress.hpp"
#include "optimizer/successive_halving.hpp"

namespace quenrith::optimizer {

struct MeasureRequest {
  std::filesystem::path model_path;
  std::optional<std::string> format;  // absent: from the file's extension
  double budget_s = 120.0;
  std::uint32_t repetitions = 3;
  std::optional<std::string> output_path;  // absent: "{stem}-optimized.gguf" beside the model
  bool use_cache = true;
};

struct MeasuredRow {
  core::RuntimeConfig config;
  RunSummary summary;      // medians of the timed runs
  std::uint32_t runs = 0;  // timed runs
  bool cut_early = false;  // fewer than the requested repetitions
  bool source_file = false;  // ran the source file as it is, not a copy
};

struct FailedConfig {
  core::RuntimeConfig config;
  std::string reason;
};

struct MeasureReport {
  core::OptimizationResult best;            // the winner, its figures measured medians
  std::vector<MeasuredRow> rows;            // every measured configuration, best first
  std::optional<MeasuredRow> baseline;      // the runtime's default configuration
  std::vector<FailedConfig> failures;       // configurations whose run failed
  std::vector<std::string> notes;           // what was skipped and why
  bool busy_machine = false;                // other work kept more than half a core busy
  std::optional<double> busy_cores;
  bool budget_exhausted = false;            // runs were left out to keep the budget
  double budget_s = 0.0;
  double elapsed_s = 0.0;
  std::uint32_t repetitions = 0;
  std::optional<std::filesystem::path> output_path;  // the chosen copy, written for a GGUF source

  // The winner's rate over the default configuration's, when both were measured.
  std::optional<double> speedup() const;
};

core::Result<MeasureReport> measure(const MeasureRequest& request, const core::Edition& edition, LineSink& sink);

// A row as one flat JSON object: runtime, quantization, threads, batch_size, gpu_layers,
// tokens_per_sec, relative_spread, latency_ms, peak_memory_mb, runs, cut_early, source_file.
core::JsonValue to_json_value(const MeasuredRow& row);
// A failed configuration: its five members and "reason".
core::JsonValue to_json_value(const FailedConfig& failed);

// The report as JSON (what `to_json()` and the cache hold), and back.
core::JsonValue to_json_value(const MeasureReport& report);
core::Result<MeasureReport> measure_report_from_json(const core::JsonValue& value);

}  // namespace quenrith::optimizer
