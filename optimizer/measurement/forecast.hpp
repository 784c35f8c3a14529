// The forecast of a measurement: what it will do and how long that should take, said before the
// work starts, and the time budget `auto` stands for.
//
// Three stages: the copies to make (the source's size times the seconds per GB llama-quantize took
// on this machine, else a first estimate), the scoring runs (each slice's tokens over the predicted
// prompt rate of the model scored, the source's logits once per slice read), and the timed
// configurations (the request's predicted time, times the runs each gets under successive
// halving, plus loading the model and warming up per timing process: the prompt and one
// generated token, as llama-bench warms up). The bisection of the
// quality ladder scores about log2 of its copies, each reading about kFarSlices slices, and one
// bisection in kNearEdgeOdds meets a copy near the edge that reads the whole text. Pure
// functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.hpp"

namespace quenrith::optimizer {

// llama-quantize's seconds per GB of source before this machine has made a copy.
inline constexpr double kFirstSecondsPerGb = 20.0;
// Slices a copy far from the budget reads, on average.
inline constexpr double kFarSlices = 1.5;
// One bisection in this many scores a copy close enough to the budget to read the whole text:
// the ladder's rungs lie a factor of two to three apart in KLD, and a verdict needs the whole
// text only within about a tenth of the budget, so the edge usually falls between rungs.
inline constexpr double kNearEdgeOdds = 4.0;
// The most `auto` grants: a decided answer that needs longer says so and names the budget.
inline constexpr double kMostAutoBudgetS = 3600.0;
// `auto` grants the forecast and this share again, for the forecast's own error.
inline constexpr double kAutoBudgetMargin = 0.5;

struct ForecastInputs {
  std::size_t copies_to_make = 0;  // copies not in the cache that the plan needs
  double source_gb = 0.0;
  std::optional<double> seconds_per_gb;  // measured on this machine
  double copy_start_s = 0.0;             // starting llama-quantize, whatever the size
  std::size_t ladder_copies = 0;         // copies on the quality ladder, to bisect
  std::size_t other_scores = 0;          // copies scored beside the ladder (the source's own kind)
  std::size_t slices = 1;
  double slice_tokens = 0.0;        // tokens each slice run reads
  double source_prompt_tps = 0.0;   // the source's predicted prompt rate on the scoring threads
  double copy_prompt_tps = 0.0;     // a ladder copy's
  double load_s = 0.0;              // loading the model once (its bytes over the read bandwidth)
  // Split across machines: sending the weights to the servers, which every scoring and timing
  // process does again (their bytes over the slowest server's throughput); 0 on one machine.
  double servers_load_s = 0.0;
  std::size_t timed_configurations = 0;
  std::size_t repetitions = 1;
  double request_s = 0.0;           // one request on a typical configuration
  double warm_up_s = 0.0;           // its warm-up: the prompt and one generated token
  std::size_t knob_trials = 0;      // leaders' settings timed after the first halving
  std::size_t timing_processes = 0; // timing tool processes (one per copy and setting)
  // An importance matrix to compute before its copies: the calibration tokens llama-imatrix reads
  // at the source's prompt rate (0: none needed, or one kept).
  double matrix_tokens = 0.0;
};

struct Forecast {
  std::size_t copies = 0;
  double copies_s = 0.0;  // an importance matrix's run included
  bool copy_time_measured = false;
  bool matrix = false;  // an importance matrix is computed (said in the plan, not kept)
  std::size_t scores = 0;
  std::size_t slice_runs = 0;  // the copies' and the source's
  double scoring_s = 0.0;
  std::size_t timed = 0;
  double timing_s = 0.0;

  double total_s() const { return copies_s + scoring_s + timing_s; }
};

// Scores the bisection of `copies` rungs expects: ceil(log2(copies + 1)).
std::size_t expected_scores(std::size_t copies);

Forecast forecast_measurement(const ForecastInputs& inputs);

// The budget `auto` stands for: the forecast and kAutoBudgetMargin of it again, at most
// kMostAutoBudgetS, at least `floor_s`.
double auto_budget_s(const Forecast& forecast, double floor_s);

// The forecast as JSON: copies, copies_s, copy_time_measured, scores, slice_runs, scoring_s,
// timed, timing_s, total_s; and back, absent when malformed or a figure is implausible.
core::JsonValue forecast_json(const Forecast& forecast);
std::optional<Forecast> forecast_from_json(const core::JsonValue& value);

// The plan as lines: "[plan] make 3 copies (about 12 s, at 6.0 s per GB measured here)", ...
std::vector<std::string> forecast_lines(const Forecast& forecast, double budget_s, bool auto_budget);

}  // namespace quenrith::optimizer
