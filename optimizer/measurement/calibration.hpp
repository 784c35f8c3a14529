// Calibration by measurement: per runtime, the ratio of a measured speed to its prediction,
// kept in this machine's record (machine_record.hpp) so that later predictions start from what
// the machine really did.
//
// A runtime is calibrated from its processor-only rows with a thread on every core (what plans
// predict; the processor's efficiency is what a calibration replaces), at llama.cpp's default
// knobs and generating into an empty context (what predictions model; each compared with a
// prediction that reads the cells its request filled), of a model large enough
// that its reading dominates (64 MiB read per token: below that the caches hold much of it and
// each token's fixed costs weigh), taking the row whose ratio is the median (the lower of two
// middle ones): other work on the machine slows single runs, and the kernel figures fit some
// quantisations better than others; the median moves least with either. A measurement the
// report marks as made on a busy machine calibrates nothing: other work slows every row, and a
// calibration from it would pass its figures off as what this machine does. Nor does a row that
// read its weights faster than 1.5 times the bandwidth measured: the bandwidth figure is at
// fault, and the line that says so names the way to measure it again.
#pragma once

#include <vector>

#include "core/edition.hpp"
#include "core/progress.hpp"
#include "core/records.hpp"
#include "optimizer/measurement/measure_report.hpp"
#include "optimizer/prediction/config_prediction.hpp"

namespace quenrith::optimizer {

// The calibration of each runtime the report measured enough of; none from a busy machine.
std::vector<Calibration> calibrations_from(const MeasureReport& report, const PredictionInputs& inputs,
                                           const core::HardwareProfile& hw);

// Stores `calibrations_from`'s calibrations, one line per runtime on `sink`; a calibration that
// cannot be kept is a warning line. On a busy machine, a line says that nothing was calibrated
// when something would have been.
void calibrate(const MeasureReport& report, const PredictionInputs& inputs, const core::HardwareProfile& hw,
               const core::Edition& edition, core::LineSink& sink);

}  // namespace quenrith::optimizer
