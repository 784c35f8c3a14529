// measure: the fastest configuration of a model on this machine, found by running it.
//
// Where `optimize` trusts estimates, this runs the real tools: the candidate grid of the
// staged pipeline (hardware summary, model figures, runtime preselection), narrowed to the
// runtimes whose programs are installed (the others are named once, with their install hint),
// ordered by the decoding speed prediction/config_prediction.hpp predicts for each (the
// model-blind estimate breaks ties and orders what cannot be predicted). For a GGUF source
// every quantisation is made for real with llama-quantize (measurement/run_files.hpp) and the
// copy is what runs; quantisations more precise than the source are skipped, and an F16 source
// runs as it is. An ONNX source runs as it is.
//
// Quality comes first (measurement/quality_gate.hpp): unless `max_kld` is absent, each
// quantised copy of a GGUF source is scored against the source with llama-perplexity, and the
// grid, which then also holds Q6_K, Q5_K_M and Q3_K_M, keeps only the copies within the
// budget, the source's own quantisation, and the default configuration. Quality runs may use
// the first half of the budget; a copy whose quality is still unknown then is not timed.
//
// Where llama-bench is installed, llama.cpp's configurations are timed with it for the caller's
// workload, its knobs included (measurement/bench_measurement.hpp), and ranked by the request's
// time; the report then names the command lines that run the winner. Every other
// configuration is measured one run at a time (runs that share processors distort each
// other), a warm-up run first, then timed runs, with successive halving inside the time budget
// (measurement/successive_halving.hpp); every figure is a median. The runtime's default
// configuration (llama.cpp: all cores, no GPU layers, the source's own quantisation) is always
// measured in full so that the winner can be compared with it. Before anything runs, half a
// second of processor counters tells whether other processes keep the machine busy; the
// report says so.
//
// Split across servers (`split`), only llama.cpp's configurations run, every layer on the
// servers by llama.cpp's default placement, and the leaders also at the placement the plan
// predicts fastest (-ngl and --tensor-split); the rows and commands carry --rpc; nothing is
// calibrated (the speeds are the servers' as much as this machine's) and drafting is not timed;
// the copies are scored (and the importance matrix computed) across the servers too, and the
// winner is not generated from again on this machine alone (it may not fit); the forecast counts
// sending the weights to the servers for every process that runs there.
// A server that refuses, stalls or answers wrongly fails the call before anything runs, naming it;
// one that goes away mid-run fails its calls within llama-bench's time bound.
//
// For a request that generates, the winner and the runner-up (the fastest row of another copy)
// are then timed through llama-server with and without drafting
// (measurement/drafting/drafting_stage.hpp); drafting is taken only where it is faster by more
// than the rows' spread, and the runner-up's drafting takes the winner's place only where it
// beats the winner's best that way. A named draft model is refused before anything runs unless
// it shares the model's vocabulary.
//
// The fastest row wins, unless rows tie with it on speed (measure_report.hpp: `choose_winner`);
// rows no other beats on both speed and quality are marked as the frontier.
//
// After the runs, each runtime's measured speed over its prediction is kept for this machine
// (measurement/calibration.hpp), so later predictions start from what it really did: from the
// median ratio of its processor-only rows on every core.
//
// Progress goes to `sink`, one line per run. The chosen copy is written to the output path
// (a GGUF source only), and the report is cached under a key of its own. Errors: the format,
// the model file, a missing llama-quantize when no quantisation can be measured without it,
// free disk space, no installed runtime, a quality budget below kSmallestMaxKld, or every
// candidate failing (with each reason). A cached report answers only the same quality budget.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "core/progress.hpp"
#include "optimizer/measurement/measure_report.hpp"
#include "optimizer/measurement/quality/quality_gate.hpp"
#include "optimizer/split_machines.hpp"
#include "optimizer/workload/run_command.hpp"
#include "optimizer/workload/workload.hpp"

namespace quenrith::optimizer {

struct MeasureRequest {
  std::filesystem::path model_path;
  std::optional<std::string> format;  // absent: from the file's extension
  std::optional<double> budget_s;  // absent: `auto`, the forecast of a decided answer (forecast.hpp)
  std::uint32_t repetitions = 3;
  std::optional<std::string> output_path;  // absent: "{stem}-optimized.gguf" beside the model
  bool use_cache = true;
  // The quality budget: the most mean KL divergence from the source a chosen copy may have
  // (at least kSmallestMaxKld); absent: the choice is by speed only.
  std::optional<double> max_kld = kDefaultMaxKld;
  // The request llama.cpp's configurations are timed for and ranked by (with llama-bench).
  Workload workload;
  // The text the importance matrices are computed on; absent: the first part of the package's
  // quality text, whose rest scores the copies (measurement/quality/calibration_text.hpp).
  std::optional<std::filesystem::path> calibration_path;
  // A draft model of the same vocabulary for speculative decoding, and the text whose start is
  // the drafting rows' prompt (absent: the package's quality text); measurement/drafting/.
  std::optional<std::filesystem::path> draft_model;
  std::optional<std::filesystem::path> text;
  // Servers to split a GGUF model across (split_machines.hpp): llama.cpp's configurations are
  // timed with `llama-bench --rpc`, each leader also at the placement predicted fastest.
  SplitRequest split;
};

core::Result<MeasureReport> measure(const MeasureRequest& request, const core::Edition& edition, core::LineSink& sink);

// What runs a report's winner: the written copy, its threads (for batches too), a context that
// holds the workload's request (at least the usual 4096), its GPU layers and knobs. Absent when
// the winner was not timed with knobs or no copy was written.
std::optional<RunSettings> winner_run_settings(const MeasureReport& report);

}  // namespace quenrith::optimizer
