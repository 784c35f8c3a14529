// BenchmarkOutcome: one candidate configuration paired with what its benchmark gave.
//
// The outcome is either the measured (or estimated) BenchmarkResult or the error that ended the
// attempt; a RuntimeError may sit anywhere in that error's cause chain. Lists of outcomes keep
// candidate order. Plain value, copied freely.
#pragma once

#include "core/error.hpp"
#include "core/records.hpp"

namespace quenrith::optimizer {

struct BenchmarkOutcome {
  core::RuntimeConfig config;
  core::Result<core::BenchmarkResult> result;
};

}  // namespace quenrith::optimizer
