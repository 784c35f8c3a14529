// Result selection: the winner among benchmark outcomes, and why there is none.
//
// `select_best` keeps the successful outcomes that fit the memory budget (90 % of available RAM)
// and, when a ceiling is given, the latency ceiling, and returns the one with the highest
// throughput; among equal throughputs the earlier outcome wins. Each failed outcome is reported
// as one line "[{product}-optimizer] benchmark error: {message}" (its outermost message) and
// dropped. `failure_reasons` and `missing_programs` diagnose the failed outcomes from their
// cause chains (a missing program is found by the `NotInstalled` type, never by text), and
// `no_result_error` turns them into the one message for "nothing qualified". Pure apart from
// the lines handed to the caller's sink.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "core/progress.hpp"
#include "optimizer/staged/outcome.hpp"

namespace quenrith::optimizer {

// ram.available_mb (mebibytes) × 0.9, truncated toward zero.
std::uint64_t ram_budget_mib(const core::HardwareProfile& hw);

// A latency that is not a number fails any ceiling; without a ceiling latency plays no part.
// A throughput that is not a number ranks below every number (it never wins over a measured
// result), and otherwise keeps its place.
std::optional<core::OptimizationResult> select_best(std::vector<BenchmarkOutcome> results,
                                                    const core::HardwareProfile& hw,
                                                    std::optional<double> max_latency_ms, core::LineSink& sink,
                                                    const core::Edition& edition);

// The innermost message of each failed outcome's chain, ascending, without duplicates.
std::vector<std::string> failure_reasons(const std::vector<BenchmarkOutcome>& results);

// The `binary` of every NotInstalled anywhere in a failed outcome's chain, ascending, without
// duplicates.
std::vector<std::string> missing_programs(const std::vector<BenchmarkOutcome>& results);

// The single "no compatible runtimes found" / "no valid configuration found" error for the
// given diagnosis lists and ceiling.
core::Error no_result_error(const std::vector<std::string>& reasons, const std::vector<std::string>& missing,
                            std::optional<double> max_latency_ms);

// The message when nothing failed but nothing qualified either: the latency ceiling's when one
// is given, else the memory budget's.
core::Error no_qualifying_result_error(std::optional<double> max_latency_ms);

}  // namespace quenrith::optimizer
