#include "optimizer/measurement/calibration.hpp"

#include <gtest/gtest.h>

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;
using core::RuntimeKind;

// A billion weights on four cores reading 40 GB/s: every row reads far more than enough per
// token to calibrate.
PredictionInputs inputs() {
  PredictionInputs in;
  in.model.format = core::ModelFormat::GGUF;
  in.model.ir.param_count = 1'000'000'000;
  in.hw.cpu.core_count = 4;
  in.cpu_gb_per_s = 40.0;
  in.context_length = 512;
  return in;
}

MeasuredRow row(QuantizationStrategy quantization, double tokens_per_sec) {
  MeasuredRow r;
  r.config = {RuntimeKind::LlamaCpp, quantization, 4, 512, 0};
  r.summary = {.tokens_per_sec = tokens_per_sec,
                 .latency_ms = 1000.0 / tokens_per_sec,
                 .relative_spread = 0.0,
                 .slowest_tokens_per_sec = tokens_per_sec,
                 .fastest_tokens_per_sec = tokens_per_sec,
                 .peak_memory_mb = 1000};
  r.runs = 3;
  return r;
}

TEST(Calibration, AMeasurementOnABusyMachineCalibratesNothing) {
  const PredictionInputs in = inputs();
  MeasureReport report;
  report.rows = {row(QuantizationStrategy::Q4_0, 30.0), row(QuantizationStrategy::Q8_0, 20.0),
                 row(QuantizationStrategy::F16, 12.0)};
  const auto quiet = calibrations_from(report, in, in.hw);
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0].runtime, RuntimeKind::LlamaCpp);
  EXPECT_GT(quiet[0].efficiency, 0.0);

  report.busy_machine = true;
  report.busy_cores = 1.7;
  EXPECT_TRUE(calibrations_from(report, in, in.hw).empty());
}

// Decoding reads every weight per token: a billion Q8_0 weights are 1e9 x 8.5 / 8 = 1.0625 GB a
// token. A run that read them faster than 1.5 times the bandwidth measured (40 GB/s) shows the
// bandwidth figure wrong, and calibrates nothing.
TEST(Calibration, ARunFasterThanTheMeasuredBandwidthAllowsCalibratesNothing) {
  const struct Case {
    std::string name;
    double cpu_gb_per_s;
    double tokens_per_sec;
    bool calibrates;
  } cases[] = {
      {"58.4 GB/s read, 1.46 times 40", 40.0, 55.0, true},
      {"63.75 GB/s read, 1.59 times 40", 40.0, 60.0, false},
      {"a bandwidth twenty times low: 21.25 GB/s read against 2", 2.0, 20.0, false},
  };
  for (const Case& c : cases) {
    PredictionInputs in = inputs();
    in.cpu_gb_per_s = c.cpu_gb_per_s;
    MeasureReport report;
    report.rows = {row(QuantizationStrategy::Q8_0, c.tokens_per_sec)};
    EXPECT_EQ(calibrations_from(report, in, in.hw).size(), c.calibrates ? 1u : 0u) << c.name;
  }
}

// Only rows at llama.cpp's default knobs, generating into an empty context, teach anything.
TEST(Calibration, OtherKnobsAndAFilledContextTeachNothing) {
  const PredictionInputs in = inputs();
  MeasureReport report;
  MeasuredRow flash_off = row(QuantizationStrategy::Q8_0, 20.0);
  flash_off.knobs = LlamaKnobs{.flash_attention = false};
  report.rows = {flash_off};
  EXPECT_TRUE(calibrations_from(report, in, in.hw).empty());

  MeasuredRow defaults = row(QuantizationStrategy::Q8_0, 20.0);
  defaults.knobs = LlamaKnobs{};
  defaults.request = RequestSummary{};
  report.rows = {defaults};
  report.workload = Workload{64, 64, 0};
  EXPECT_EQ(calibrations_from(report, in, in.hw).size(), 1u);
  report.workload = Workload{64, 64, 2048};
  EXPECT_TRUE(calibrations_from(report, in, in.hw).empty());
}

// A short request reads little cache: its speed is compared with a prediction that reads as
// little, whatever context the plan would hold, and a long request's with one that reads more.
TEST(Calibration, ThePredictionReadsTheCellsTheRequestFilled) {
  const auto taught = [](Workload workload, std::uint32_t plan_context, double tokens_per_sec = 20.0) {
    PredictionInputs in = inputs();
    in.model.ir.layer_count = 24;
    in.model.ir.hidden_size = 2048;
    in.model.ir.attention_head_count = 16;
    in.model.ir.attention_head_count_kv = 16;
    in.context_length = plan_context;
    MeasureReport report;
    report.rows = {row(QuantizationStrategy::Q8_0, tokens_per_sec)};
    report.workload = workload;
    const auto calibrations = calibrations_from(report, in, in.hw);
    EXPECT_EQ(calibrations.size(), 1u);
    return calibrations.empty() ? 0.0 : calibrations[0].predicted_tokens_per_sec;
  };
  const double short_request = taught(Workload{16, 50, 0}, 32768);
  EXPECT_GT(short_request, 0.0);
  EXPECT_DOUBLE_EQ(taught(Workload{16, 50, 0}, 512), short_request);
  // Each cell holds 24 blocks x 2048 keys and as many values at 2 bytes: 196,608 bytes. 66 cells
  // read 13 MB beside the weights' 1.06 GB; 16,016 cells 3.1 GB, which at least halves the speed.
  // (The long request's run at 8 tokens/s reads 8 x 4.2 GB = 34 GB/s: within the 40 measured.)
  EXPECT_GT(short_request, 1.5 * taught(Workload{16, 16000, 0}, 32768, 8.0));
}

TEST(Calibration, AFigureTheRecordWouldRefuseIsNeverTaught) {
  const PredictionInputs in = inputs();
  for (const double tokens_per_sec : {1e-300, 1e300}) {
    SCOPED_TRACE(tokens_per_sec);
    MeasureReport report;
    report.rows = {row(QuantizationStrategy::Q8_0, tokens_per_sec)};
    EXPECT_TRUE(calibrations_from(report, in, in.hw).empty());
  }
}

}  // namespace
}  // namespace quenrith::optimizer
