#include "optimizer/measurement/calibration.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text_format.hpp"
#include "optimizer/prediction/machine_record.hpp"
#include "platform/utc_now.hpp"

namespace quenrith::optimizer {
namespace {

// Below this many bytes read per token, a model says little about decoding speed: the caches
// hold much of it, and each token's fixed costs (graph, sampling, thread start) are a large
// share of its time.
constexpr double kMinCalibrationBytes = 64.0 * 1024 * 1024;

// Decoding streams the weights from memory: a run that read them faster than half again the
// bandwidth measured says the bandwidth was measured low (beside other work, or throttled), and
// a calibration against it would carry that error into every later prediction.
constexpr double kMostBandwidthShare = 1.5;

// Rows timed with other knobs than llama.cpp's defaults, or generating after a filled context,
// are not what a prediction models: flash attention alone moves a deep context's speed by half.
bool models_prediction(const MeasureReport& report, const MeasuredRow& row) {
  if (row.knobs && !(*row.knobs == LlamaKnobs{})) return false;
  return !(row.request && report.workload && report.workload->depth > 0);
}

// The row a runtime is calibrated from: among its processor-only rows with a thread on every
// core (what plans predict; the processor's efficiency is what a calibration replaces) of a
// model large enough, the one whose ratio of measured to predicted speed is the median (the
// lower of two middle ones). Other work on the machine slows single runs, and the kernel figures
// fit some quantisations better than others; the median moves least with either.
const MeasuredRow* calibration_row(const MeasureReport& report, core::RuntimeKind runtime,
                                   const core::HardwareProfile& hw, const PredictionInputs& inputs) {
  std::vector<std::pair<double, const MeasuredRow*>> ratios;
  for (const MeasuredRow& row : report.rows) {
    if (row.config.runtime != runtime || row.config.gpu_layers != 0 || row.config.threads != hw.cpu.core_count ||
        !models_prediction(report, row)) {
      continue;
    }
    const DecodePrediction predicted = predict_config(inputs, row.config);
    if (!predicted.tokens_per_sec || predicted.cpu_bytes < kMinCalibrationBytes ||
        !(row.summary.tokens_per_sec > 0.0)) {
      continue;
    }
    ratios.emplace_back(row.summary.tokens_per_sec / *predicted.tokens_per_sec, &row);
  }
  if (ratios.empty()) return nullptr;
  const auto middle = ratios.begin() + static_cast<std::ptrdiff_t>((ratios.size() - 1) / 2);
  std::nth_element(ratios.begin(), middle, ratios.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return middle->second;
}

// What each measured runtime's rows teach, whatever the machine was doing meanwhile. The rows
// generated with the cells their request fills in the cache, not a full default context: the
// predictions they are compared with read as many.
struct Taught {
  std::vector<Calibration> calibrations;
  std::vector<std::string> refused;  // why a runtime's row calibrates nothing
};

Taught taught(const MeasureReport& report, const PredictionInputs& plan_inputs, const core::HardwareProfile& hw) {
  PredictionInputs inputs = plan_inputs;
  inputs.context_length = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(report.workload.value_or(Workload{}).context_tokens(), 1, kMostWorkloadTokens));
  std::set<core::RuntimeKind> runtimes;
  for (const MeasuredRow& row : report.rows) runtimes.insert(row.config.runtime);
  Taught result;
  for (core::RuntimeKind runtime : runtimes) {
    const MeasuredRow* row = calibration_row(report, runtime, hw, inputs);
    if (row == nullptr) continue;
    const DecodePrediction predicted = predict_config(inputs, row->config);
    const double measured = row->summary.tokens_per_sec;
    const double read_gb_per_s = measured * predicted.cpu_bytes / 1e9;
    if (inputs.cpu_gb_per_s && read_gb_per_s > kMostBandwidthShare * *inputs.cpu_gb_per_s) {
      result.refused.push_back(fmt::format(
          "{} {} decoded at {} tokens/s, reading its weights at {} GB/s, {} times the {} GB/s measured for this "
          "machine: that bandwidth figure is wrong (measure it again with plan --remeasure)",
          core::to_text(runtime), core::to_text(row->config.quantization), core::format_fixed(measured, 1),
          core::format_fixed(read_gb_per_s, 1), core::format_fixed(read_gb_per_s / *inputs.cpu_gb_per_s, 1),
          core::format_fixed(*inputs.cpu_gb_per_s, 1)));
      continue;
    }
    const double ratio = measured / *predicted.tokens_per_sec;
    const Calibration calibration{runtime,
                                  cpu_efficiency_for(inputs, runtime) * ratio,
                                  ratio,
                                  row->config.quantization,
                                  measured,
                                  *predicted.tokens_per_sec,
                                  platform::utc_now_text()};
    // A figure the record would refuse on reading would cost the record itself.
    core::FigureCheck check;
    check_figures(check, calibration);
    if (!check.error()) result.calibrations.push_back(calibration);
  }
  return result;
}

}  // namespace

std::vector<Calibration> calibrations_from(const MeasureReport& report, const PredictionInputs& inputs,
                                           const core::HardwareProfile& hw) {
  if (report.busy_machine) return {};
  return taught(report, inputs, hw).calibrations;
}

void calibrate(const MeasureReport& report, const PredictionInputs& inputs, const core::HardwareProfile& hw,
               const core::Edition& edition, core::LineSink& sink) {
  if (report.busy_machine) {
    if (!taught(report, inputs, hw).calibrations.empty()) {
      sink.line(fmt::format("{}Not calibrated: figures measured beside other work would mislead later predictions",
                            edition.log_prefix()));
    }
    return;
  }
  const Taught lessons = taught(report, inputs, hw);
  for (const std::string& refused : lessons.refused) {
    sink.line(fmt::format("{}Not calibrated: {}", edition.log_prefix(), refused));
  }
  for (const Calibration& calibration : lessons.calibrations) {
    if (auto stored = record_calibration(hw, calibration); !stored) {
      sink.line(fmt::format("{}Warning: could not keep the calibration: {}", edition.log_prefix(),
                            stored.error().chain_text()));
      continue;
    }
    sink.line(fmt::format("{}Calibrated {} on this machine: {} {} tokens/s measured, {} predicted; efficiency {} "
                          "from now on",
                          edition.log_prefix(), core::to_text(calibration.runtime),
                          core::to_text(calibration.quantization),
                          core::format_fixed(calibration.measured_tokens_per_sec, 1),
                          core::format_fixed(calibration.predicted_tokens_per_sec, 1),
                          core::format_fixed(calibration.efficiency, 2)));
  }
}

}  // namespace quenrith::optimizer
