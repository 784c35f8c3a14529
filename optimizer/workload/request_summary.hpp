// RequestSummary: a configuration's requests timed whole, as every timed row keeps them (a
// llama-bench row's, a llama-server drafting row's), and their JSON members.
//
// The members are the median's figures (prompt_tokens_per_sec, gen_tokens_per_sec,
// time_to_first_token_ms, total_ms) and the range of the total times (fastest_total_ms,
// slowest_total_ms). Reading them back checks every figure against its bounds
// (core/plausible_figures.hpp; a prompt rate of 0 is a request without a prompt) and that the
// median lies within the range. Plain values; pure functions.
#pragma once

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "optimizer/workload/workload.hpp"

namespace quenrith::optimizer {

struct RequestSummary {
  RequestTime median;
  double fastest_total_ms = 0.0;
  double slowest_total_ms = 0.0;
};

// The six members as one object (merged into a flat row where a record keeps them there).
core::JsonValue to_json_value(const RequestSummary& summary);

// The six members of `object`. Errors: a member missing or not a number, "implausible ...", and
// "the median request time lies outside the requests' range".
core::Result<RequestSummary> request_summary_from_json(const core::JsonValue& object);

}  // namespace quenrith::optimizer
