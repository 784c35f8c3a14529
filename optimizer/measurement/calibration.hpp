// Calibration by measurement: per runtime, the ratio of a measured speed to its prediction,
// kept in this machine's record (machine_record.hpp) so that later predictions start from what
// the machine really did.
//
// A runtime is calibrated from its processor-only rows with a thread on every core (what plans
// predict; the processor's efficiency is what a calibration replaces) of a model large enough
// that its reading dominates (64 MiB read per token: below that the caches hold much of it and
// each token's fixed costs weigh), taking the row whose ratio is the median (the lower of two
// middle ones): other work on the machine slows single runs, and the kernel figures fit some
// quantisations better than others; the median moves least with either.
#pragma once

#include "core/edition.hpp"
#include "core/progress.hpp"
#include "core/records.hpp"
#include "optimizer/measurement/measure_report.hpp"
#include "optimizer/prediction/config_prediction.hpp"

namespace quenrith::optimizer {

// Stores each measured runtime's calibration, one line per runtime on `sink`; a calibration
// that cannot be kept is a warning line.
void calibrate(const MeasureReport& report, const PredictionInputs& inputs, const core::HardwareProfile& hw,
               const core::Edition& edition, core::LineSink& sink);

}  // namespace quenrith::optimizer
