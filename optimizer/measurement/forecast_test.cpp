#include "optimizer/measurement/forecast.hpp"

#include <gtest/gtest.h>

namespace quenrith::optimizer {
namespace {

TEST(Forecast, BisectionScoresLog2OfTheLadder) {
  EXPECT_EQ(expected_scores(0), 0u);
  EXPECT_EQ(expected_scores(1), 1u);
  EXPECT_EQ(expected_scores(3), 2u);
  EXPECT_EQ(expected_scores(6), 3u);
  EXPECT_EQ(expected_scores(7), 3u);
}

TEST(Forecast, EachStageFromItsOwnFigures) {
  ForecastInputs in;
  in.copies_to_make = 4;
  in.source_gb = 0.2;
  in.seconds_per_gb = 10.0;  // 2 s a copy
  in.ladder_copies = 6;      // 3 scores
  in.slices = 4;
  in.slice_tokens = 1024;
  in.copy_prompt_tps = 512;    // 2 s a slice
  in.source_prompt_tps = 256;  // 4 s a slice
  in.load_s = 0.5;
  in.timed_configurations = 5;
  in.knob_trials = 4;
  in.repetitions = 3;
  in.request_s = 0.5;
  in.warm_up_s = 0.1;
  in.timing_processes = 6;
  const Forecast f = forecast_measurement(in);
  EXPECT_DOUBLE_EQ(f.copies_s, 8.0);
  EXPECT_TRUE(f.copy_time_measured);
  EXPECT_EQ(f.scores, 3u);
  // Three copies read 1.5 slices each and a quarter of the rest of the text once (5.125 slices,
  // 10.25 s); the source reads as far (2.125 slices, 8.5 s); 7.25 model loads (3.625 s).
  EXPECT_EQ(f.slice_runs, 7u);
  EXPECT_DOUBLE_EQ(f.scoring_s, 22.375);
  // 9 configurations and settings, one run each at 3 repetitions (0.5 s), plus 6 processes each
  // loading (0.5 s) and warming up (0.1 s).
  EXPECT_EQ(f.timed, 9u);
  EXPECT_DOUBLE_EQ(f.timing_s, 8.1);
  EXPECT_DOUBLE_EQ(f.total_s(), 38.475);
  EXPECT_DOUBLE_EQ(auto_budget_s(f, 60.0), 60.0);
  in.timing_processes = 60;
  EXPECT_DOUBLE_EQ(forecast_measurement(in).timing_s, 40.5);
  in.timing_processes = 6;
  in.copy_start_s = 0.5;
  EXPECT_DOUBLE_EQ(forecast_measurement(in).copies_s, 10.0);
  in.copy_start_s = 0.0;

  // An importance matrix to compute: one pass of the source over the calibration tokens (1280 at
  // 256 tokens/s, 5 s), loading the model once (0.5 s), with the copies; the plan says it.
  EXPECT_FALSE(f.matrix);
  EXPECT_EQ(forecast_lines(f, 60.0, true).front(),
            "[plan] make 4 copies (about 8 s, at the rate llama-quantize showed on this machine)");
  in.matrix_tokens = 1280;
  const Forecast with_matrix = forecast_measurement(in);
  EXPECT_TRUE(with_matrix.matrix);
  EXPECT_DOUBLE_EQ(with_matrix.copies_s, 8.0 + 5.5);
  EXPECT_DOUBLE_EQ(with_matrix.scoring_s, f.scoring_s);
  EXPECT_EQ(forecast_lines(with_matrix, 60.0, true).front(),
            "[plan] make 4 copies and an importance matrix (about 14 s, at the rate llama-quantize showed on this "
            "machine)");
  in.matrix_tokens = 0;

  // Across servers every scoring run (7.25) and timing process (6) sends the weights again; the
  // matrix and the copies are made here.
  in.servers_load_s = 2.0;
  const Forecast across = forecast_measurement(in);
  EXPECT_DOUBLE_EQ(across.scoring_s, f.scoring_s + 7.25 * 2.0);
  EXPECT_DOUBLE_EQ(across.timing_s, f.timing_s + 6 * 2.0);
  EXPECT_DOUBLE_EQ(across.copies_s, f.copies_s);
  in.servers_load_s = 0.0;

  in.seconds_per_gb.reset();
  EXPECT_DOUBLE_EQ(forecast_measurement(in).copies_s, 4 * 0.2 * kFirstSecondsPerGb);
}

TEST(Forecast, AutoNeverGrantsMoreThanItsCapNorLessThanItsFloor) {
  Forecast huge;
  huge.scoring_s = 1e6;
  EXPECT_DOUBLE_EQ(auto_budget_s(huge, 60.0), kMostAutoBudgetS);
  EXPECT_DOUBLE_EQ(auto_budget_s(Forecast{}, 60.0), 60.0);
}

TEST(Forecast, ItsJsonReadsBackAndRefusesAnAbsurdFigure) {
  Forecast f;
  f.copies = 2;
  f.copies_s = 3.5;
  f.scores = 3;
  f.slice_runs = 11;
  f.scoring_s = 20.0;
  f.timed = 9;
  f.timing_s = 12.0;
  const auto back = forecast_from_json(forecast_json(f));
  ASSERT_TRUE(back);
  EXPECT_DOUBLE_EQ(back->total_s(), 35.5);
  EXPECT_EQ(back->slice_runs, 11u);
  core::JsonValue absurd = forecast_json(f);
  absurd["scoring_s"] = -4.0;
  EXPECT_FALSE(forecast_from_json(absurd));
}

}  // namespace
}  // namespace quenrith::optimizer
