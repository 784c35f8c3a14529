// CopyQuality: what a measurement knows of one quantised copy's quality, and where that leaves
// the copy under the quality budget (quality_gate.hpp decides it). Plain values and their JSON
// form, which the measurement report carries and its cache keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/enums.hpp"
#include "core/json_writer.hpp"
#include "optimizer/measurement/quality/perplexity_output.hpp"
#include "optimizer/workload/llama_knobs.hpp"

namespace quenrith::optimizer {

enum class QualityStanding {
  Source,   // the source's own quantisation: within the budget by definition (scored when a copy)
  Within,   // measured at or under the budget
  Over,     // measured over the budget: not timed
  Unknown,  // not measured (see `reason`): not timed, never chosen
  Skipped,  // predicted too slow to win: neither judged nor timed
  WithinByOrder,  // not scored; a coarser copy on the quality ladder is within the budget (see `reason`)
  OverByOrder,    // not scored; a finer copy on the quality ladder is over the budget: never made
};

struct CopyQuality {
  core::QuantizationStrategy quantization = core::QuantizationStrategy::F16;
  QualityStanding standing = QualityStanding::Unknown;
  std::optional<KldStatistics> statistics;
  std::optional<std::string> requantized_from;  // the source was already quantised (its kind)
  std::string reason;                           // why Unknown or Skipped
  bool from_cache = false;                      // figures kept from an earlier call
  std::uint32_t slices_read = 0;                // of the text's slices, for a scored copy
  std::uint32_t slices_total = 0;

  bool may_win() const {
    return standing == QualityStanding::Source || standing == QualityStanding::Within ||
           standing == QualityStanding::WithinByOrder;
  }
};

// The statistics as JSON members: mean_kld, median_kld, p99_kld, same_top_percent, ppl_ratio,
// each estimate as {"value", "error"}; and back, absent when anything is missing or outside its
// physical bounds (core/plausible_figures.hpp).
core::JsonValue statistics_json(const KldStatistics& statistics);
std::optional<KldStatistics> statistics_from_json(const core::JsonValue& value);
core::JsonValue estimate_json(const Estimate& estimate);
std::optional<Estimate> estimate_from_json(const core::JsonValue& value);

// A scored copy's name in the kept figures: "Q4_K_M", or "Q4_K_M+q8_0 cache" with another cache;
// and back, absent when it names none.
std::string copy_key_text(core::QuantizationStrategy quantization, KvCacheType cache);
std::optional<std::pair<core::QuantizationStrategy, KvCacheType>> copy_key_from_text(std::string_view text);

std::string_view standing_text(QualityStanding standing);
std::optional<QualityStanding> standing_from_text(std::string_view text);

// {"quantization", "standing", "statistics" (quality_scorer.hpp's form, or null),
// "requantized_from" (or null), "reason", "from_cache"}; and back, absent when malformed.
core::JsonValue to_json_value(const CopyQuality& quality);
std::optional<CopyQuality> copy_quality_from_json(const core::JsonValue& value);

}  // namespace quenrith::optimizer
