#include "optimizer/measurement/forecast.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/plausible_figures.hpp"
#include "core/record_json.hpp"
#include "core/text_format.hpp"

namespace quenrith::optimizer {
namespace {

// A rate of zero or less counts as no time, which keeps infinity out of the totals.
double over(double tokens, double rate) { return rate > 0.0 ? tokens / rate : 0.0; }

}  // namespace

// Finds the smallest n with 2^n >= copies + 1, since n verdicts can tell that many outcomes apart:
// the edge after any rung, or before the first. Six copies: 1, 2 and 4 are below 7, 8 is not, so
// 3.
std::size_t expected_scores(std::size_t copies) {
  std::size_t scores = 0;
  while ((std::size_t{1} << scores) < copies + 1) ++scores;
  return scores;
}

Forecast forecast_measurement(const ForecastInputs& in) {
  Forecast f;
  f.copies = in.copies_to_make;
  f.copy_time_measured = in.seconds_per_gb.has_value();
  f.copies_s = static_cast<double>(in.copies_to_make) *
               (in.copy_start_s + in.source_gb * in.seconds_per_gb.value_or(kFirstSecondsPerGb));
  if (in.matrix_tokens > 0.0) {
    // One pass of the source over the calibration text, as a scoring run of the source.
    f.matrix = true;
    f.copies_s += in.copy_start_s + in.load_s + over(in.matrix_tokens, in.source_prompt_tps);
  }

  const std::size_t ladder_scores = expected_scores(in.ladder_copies);
  f.scores = ladder_scores + in.other_scores;
  if (f.scores > 0) {
    // Each copy reads about kFarSlices; one bisection in kNearEdgeOdds meets a copy near the
    // edge, which reads the whole text. The source runs once per slice the furthest-reading copy
    // reads.
    const double slices = static_cast<double>(in.slices);
    const double far = std::min(kFarSlices, slices);
    const double near = (slices - far) / kNearEdgeOdds;
    const double copy_slices = far * static_cast<double>(f.scores) + near;
    const double source_slices = far + near;
    const double runs = copy_slices + source_slices;
    f.slice_runs = static_cast<std::size_t>(std::lround(runs));
    f.scoring_s = over(copy_slices * in.slice_tokens, in.copy_prompt_tps) +
                  over(source_slices * in.slice_tokens, in.source_prompt_tps) +
                  runs * (in.load_s + in.servers_load_s);
  }

  // Successive halving doubles the runs of the better half each round, so the runs a round adds
  // stay about one per configuration while the worse half drops out: about `repetitions` / 3
  // runs each, at least one. Every timing process also loads the model and warms up.
  f.timed = in.timed_configurations + in.knob_trials;
  const double runs_each = std::max(1.0, static_cast<double>(in.repetitions) / 3.0);
  f.timing_s = static_cast<double>(f.timed) * runs_each * in.request_s +
               static_cast<double>(in.timing_processes) * (in.load_s + in.servers_load_s + in.warm_up_s);
  return f;
}

double auto_budget_s(const Forecast& forecast, double floor_s) {
  // std::clamp needs its upper bound no lower than its lower one, hence the inner max: a floor
  // above the cap wins. With a floor of 60 s, a 1000 s forecast gets 1500 s, 3000 s gets 3600 s
  // and 20 s gets 60 s.
  return std::clamp(forecast.total_s() * (1.0 + kAutoBudgetMargin), floor_s, std::max(floor_s, kMostAutoBudgetS));
}

core::JsonValue forecast_json(const Forecast& f) {
  return core::JsonValue{{"copies", f.copies},         {"copies_s", f.copies_s}, {"copy_time_measured", f.copy_time_measured},
                         {"scores", f.scores},         {"slice_runs", f.slice_runs}, {"scoring_s", f.scoring_s},
                         {"timed", f.timed},           {"timing_s", f.timing_s}, {"total_s", f.total_s()}};
}

// total_s is not read back, as it is summed from the three stages.
std::optional<Forecast> forecast_from_json(const core::JsonValue& value) {
  if (!value.is_object()) return std::nullopt;
  core::RecordReader read(value);
  Forecast f;
  f.copies = read.u32("copies");
  f.copies_s = read.number("copies_s");
  f.copy_time_measured = read.boolean("copy_time_measured");
  f.scores = read.u32("scores");
  f.slice_runs = read.u32("slice_runs");
  f.scoring_s = read.number("scoring_s");
  f.timed = read.u32("timed");
  f.timing_s = read.number("timing_s");
  if (read.error()) return std::nullopt;
  core::FigureCheck check;
  check(core::Figure::Seconds, f.copies_s)(core::Figure::Seconds, f.scoring_s)(core::Figure::Seconds, f.timing_s);
  if (check.error()) return std::nullopt;
  return f;
}

std::vector<std::string> forecast_lines(const Forecast& f, double budget_s, bool auto_budget) {
  const auto seconds = [](double s) { return core::format_fixed(s, 0); };
  std::vector<std::string> lines;
  lines.push_back(fmt::format("[plan] make {} cop{}{} (about {} s, {})", f.copies, f.copies == 1 ? "y" : "ies",
                              f.matrix ? " and an importance matrix" : "", seconds(f.copies_s),
                              f.copy_time_measured ? "at the rate llama-quantize showed on this machine"
                                                   : "a first estimate: no copy made on this machine yet"));
  lines.push_back(fmt::format("[plan] score about {} cop{} for quality, {} slice runs with the source's (about {} s)",
                              f.scores, f.scores == 1 ? "y" : "ies", f.slice_runs, seconds(f.scoring_s)));
  lines.push_back(fmt::format("[plan] time {} configuration{} and setting{} (about {} s)", f.timed,
                              f.timed == 1 ? "" : "s", f.timed == 1 ? "" : "s", seconds(f.timing_s)));
  lines.push_back(fmt::format("[plan] a decided answer in about {} s; budget {} s{}", seconds(f.total_s()),
                              seconds(budget_s), auto_budget ? " (auto)" : ""));
  return lines;
}

}  // namespace quenrith::optimizer
