/*
 * Writes a summary as one flat JSON object and reads it back by the same six names, so a key
 * changed in one function must change in the other. Reading goes in stages: the members first,
 * then the plausibility of the figures, then the order of the three total times; the first stage
 * to fail supplies the error.
 */
#include "optimizer/workload/request_summary.hpp"

#include "core/plausible_figures.hpp"
#include "core/record_json.hpp"

namespace quenrith::optimizer {

core::JsonValue to_json_value(const RequestSummary& summary) {
  const RequestTime& m = summary.median;
  return core::JsonValue{{"prompt_tokens_per_sec", m.prompt_tokens_per_sec},
                         {"gen_tokens_per_sec", m.gen_tokens_per_sec},
                         {"time_to_first_token_ms", m.time_to_first_token_ms},
                         {"total_ms", m.total_ms},
                         {"fastest_total_ms", summary.fastest_total_ms},
                         {"slowest_total_ms", summary.slowest_total_ms}};
}

core::Result<RequestSummary> request_summary_from_json(const core::JsonValue& object) {
  core::RecordReader read(object);
  RequestSummary summary;
  summary.median.prompt_tokens_per_sec = read.number("prompt_tokens_per_sec");
  summary.median.gen_tokens_per_sec = read.number("gen_tokens_per_sec");
  summary.median.time_to_first_token_ms = read.number("time_to_first_token_ms");
  summary.median.total_ms = read.number("total_ms");
  summary.fastest_total_ms = read.number("fastest_total_ms");
  summary.slowest_total_ms = read.number("slowest_total_ms");
  if (read.error()) return core::fail(*read.error());
  core::FigureCheck times;
  // A prompt of no tokens has no rate and takes no time.
  if (summary.median.prompt_tokens_per_sec != 0.0) times(core::Figure::TokensPerSec, summary.median.prompt_tokens_per_sec);
  // The members are in milliseconds and the check takes seconds, so 1500 ms is judged as 1.5.
  times(core::Figure::TokensPerSec, summary.median.gen_tokens_per_sec)(
      core::Figure::Seconds, summary.median.time_to_first_token_ms / 1000.0)(
      core::Figure::Seconds, summary.median.total_ms / 1000.0)(core::Figure::Seconds, summary.fastest_total_ms / 1000.0)(
      core::Figure::Seconds, summary.slowest_total_ms / 1000.0);
  if (times.error()) return core::fail(*times.error());
  // Stated as what must hold and then negated, so a NaN, which fails every comparison, is refused
  // too. Equal values pass: a single request has the same time three times over.
  if (!(summary.fastest_total_ms > 0.0 && summary.fastest_total_ms <= summary.median.total_ms &&
        summary.median.total_ms <= summary.slowest_total_ms)) {
    return core::fail("the median request time lies outside the requests' range");
  }
  return summary;
}

}  // namespace quenrith::optimizer
