// CopyQuality: what a measurement knows of one quantised copy's quality, and where that leaves
// the copy under the quality budget (quality_gate.hpp decides it). Plain values and their JSON
// form, which the measurement report carries and its cache keeps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/enums.hpp"
#include "core/json_writer.hpp"
#include "optimizer/measurement/perplexity_output.hpp"

namespace quenrith::optimizer {

enum class QualityStanding {
  Source,   // the source's own quantisation: within the budget by definition (scored when a copy)
  Within,   // measured at or under the budget
  Over,     // measured over the budget: not timed
  Unknown,  // not measured (see `reason`): not timed, never chosen
  Skipped,  // predicted too slow to win: neither judged nor timed
};

struct CopyQuality {
  core::QuantizationStrategy quantization = core::QuantizationStrategy::F16;
  QualityStanding standing = QualityStanding::Unknown;
  std::optional<KldStatistics> statistics;
  std::optional<std::string> requantized_from;  // the source was already quantised (its kind)
  std::string reason;                           // why Unknown or Skipped
  bool from_cache = false;                      // figures kept from an earlier call

  bool may_win() const { return standing == QualityStanding::Source || standing == QualityStanding::Within; }
};

// The statistics as JSON members: mean_kld, median_kld, p99_kld, same_top_percent, ppl_ratio,
// each estimate as {"value", "error"}; and back, absent when anything is missing or outside its
// physical bounds (core/plausible_figures.hpp).
core::JsonValue statistics_json(const KldStatistics& statistics);
std::optional<KldStatistics> statistics_from_json(const core::JsonValue& value);
core::JsonValue estimate_json(const Estimate& estimate);
std::optional<Estimate> estimate_from_json(const core::JsonValue& value);

std::string_view standing_text(QualityStanding standing);
std::optional<QualityStanding> standing_from_text(std::string_view text);

// {"quantization", "standing", "statistics" (quality_scorer.hpp's form, or null),
// "requantized_from" (or null), "reason", "from_cache"}; and back, absent when malformed.
core::JsonValue to_json_value(const CopyQuality& quality);
std::optional<CopyQuality> copy_quality_from_json(const core::JsonValue& value);

}  // namespace quenrith::optimizer
