/*
 * Turns quality records, their statistics and the names they are kept under into JSON or text, and
 * back. An absent error, set of statistics or source kind is written as null, so the member is
 * still there to be read. Reading nests: copy_quality_from_json passes the statistics on to
 * statistics_from_json, which passes each estimate to estimate_from_json, and a failure at one
 * level makes the level above return nothing too. No reader hands back a partly filled value.
 */
#include "optimizer/measurement/quality/copy_quality.hpp"

#include <array>

#include <fmt/format.h>

#include "core/plausible_figures.hpp"
#include "core/record_json.hpp"

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;

// Indexed by the value of QualityStanding, so the order must follow the enumerators: index 5,
// "within by order", is WithinByOrder. A new enumerator needs its text at the same position, and
// changing a text makes records written with the old one unreadable.
constexpr std::array<std::string_view, 7> kStandingTexts{"source",  "within",          "over",         "unknown",
                                                         "skipped", "within by order", "over by order"};

}  // namespace

std::optional<Estimate> estimate_from_json(const core::JsonValue& value) {
  core::RecordReader read(value);
  Estimate estimate{read.number("value"), read.optional_number("error")};
  if (read.error()) return std::nullopt;
  return estimate;
}

core::JsonValue estimate_json(const Estimate& estimate) {
  return core::JsonValue{{"value", estimate.value}, {"error", core::json_or_null(estimate.error)}};
}

// An F16 cache adds nothing to the name. copy_key_from_text relies on this: a name without a cache
// suffix reads back as F16.
std::string copy_key_text(core::QuantizationStrategy quantization, KvCacheType cache) {
  const std::string name(core::to_text(quantization));
  return cache == KvCacheType::F16 ? name : fmt::format("{}+{} cache", name, to_text(cache));
}

std::optional<std::pair<core::QuantizationStrategy, KvCacheType>> copy_key_from_text(std::string_view text) {
  KvCacheType cache = KvCacheType::F16;
  // The cache's suffix comes last: a kind's own name may hold a '+' ("Q4_K_M+imatrix").
  const std::string suffix = fmt::format("+{} cache", to_text(KvCacheType::Q8_0));
  // "Q4_K_M+imatrix+q8_0 cache" loses "+q8_0 cache" and leaves "Q4_K_M+imatrix" for the lookup.
  // Other endings stay on the text, so "Q4_K_M+f16 cache" is looked up whole and names no kind.
  if (text.ends_with(suffix)) {
    cache = KvCacheType::Q8_0;
    text.remove_suffix(suffix.size());
  }
  const auto quantization = core::enum_from_text<core::QuantizationStrategy>(text);
  if (!quantization) return std::nullopt;
  return std::pair{*quantization, cache};
}

// copy_ppl and base_ppl are not written, so statistics that went through JSON come back without
// them.
core::JsonValue statistics_json(const KldStatistics& s) {
  core::JsonValue value = core::JsonValue::object();
  value["mean_kld"] = estimate_json(s.mean_kld);
  value["median_kld"] = s.median_kld;
  value["p99_kld"] = s.p99_kld;
  value["same_top_percent"] = estimate_json(s.same_top_percent);
  value["ppl_ratio"] = estimate_json(s.ppl_ratio);
  return value;
}

std::optional<KldStatistics> statistics_from_json(const core::JsonValue& value) {
  core::RecordReader read(value);
  // Each estimate is read by a reader of its own, so a fault inside one shows as an absent result
  // here and not in read.error(). The test below therefore asks for both.
  const auto mean = estimate_from_json(read.member("mean_kld"));
  const auto same_top = estimate_from_json(read.member("same_top_percent"));
  const auto ratio = estimate_from_json(read.member("ppl_ratio"));
  KldStatistics statistics{};
  statistics.median_kld = read.number("median_kld");
  statistics.p99_kld = read.number("p99_kld");
  if (read.error() || !mean || !same_top || !ratio) return std::nullopt;
  using core::Figure;
  // The bounds are checked only after the three estimates are known to be present, because they
  // are dereferenced here. The standard errors are checked along with the values.
  core::FigureCheck check;
  check(Figure::KlDivergence, mean->value).uncertainty(Figure::KlDivergence, mean->error)(
      Figure::KlDivergence, statistics.median_kld)(Figure::KlDivergence, statistics.p99_kld)(
      Figure::SameTopPercent, same_top->value).uncertainty(Figure::SameTopPercent, same_top->error)(
      Figure::PerplexityRatio, ratio->value).uncertainty(Figure::PerplexityRatio, ratio->error);
  if (check.error()) return std::nullopt;
  statistics.mean_kld = *mean;
  statistics.same_top_percent = *same_top;
  statistics.ppl_ratio = *ratio;
  return statistics;
}

std::string_view standing_text(QualityStanding standing) { return kStandingTexts[static_cast<std::size_t>(standing)]; }

// The inverse of standing_text: the position of the matching text is the enumerator's value. The
// match is exact, so "Within" with a capital finds nothing.
std::optional<QualityStanding> standing_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStandingTexts.size(); ++i) {
    if (kStandingTexts[i] == text) return static_cast<QualityStanding>(i);
  }
  return std::nullopt;
}

core::JsonValue to_json_value(const CopyQuality& quality) {
  core::JsonValue value = core::JsonValue::object();
  value["quantization"] = std::string(core::to_text(quality.quantization));
  value["standing"] = std::string(standing_text(quality.standing));
  value["statistics"] = quality.statistics ? statistics_json(*quality.statistics) : core::JsonValue();
  value["requantized_from"] = quality.requantized_from ? core::JsonValue(*quality.requantized_from) : core::JsonValue();
  value["reason"] = quality.reason;
  value["from_cache"] = quality.from_cache;
  value["slices_read"] = quality.slices_read;
  value["slices_total"] = quality.slices_total;
  return value;
}

std::optional<CopyQuality> copy_quality_from_json(const core::JsonValue& value) {
  // Anything but an object is turned away before members are looked up in it.
  if (!value.is_object()) return std::nullopt;
  core::RecordReader read(value);
  CopyQuality quality;
  const auto quantization = core::enum_from_text<QuantizationStrategy>(read.text("quantization"));
  const auto standing = standing_from_text(read.text("standing"));
  const core::JsonValue& statistics = read.member("statistics");
  const core::JsonValue& requantized = read.member("requantized_from");
  quality.reason = read.text("reason");
  quality.from_cache = read.boolean("from_cache");
  const std::uint32_t slices_read = read.u32("slices_read");
  const std::uint32_t slices_total = read.u32("slices_total");
  // Slices read can't exceed the total: 3 of 8 passes, 9 of 8 is refused, and 0 of 0, the default
  // of a copy that was not scored, passes.
  if (read.error() || !quantization || !standing || slices_read > slices_total) return std::nullopt;
  quality.slices_read = slices_read;
  quality.slices_total = slices_total;
  quality.quantization = *quantization;
  quality.standing = *standing;
  // Null means the copy has no statistics and is accepted. Statistics that are there but can't be
  // read refuse the whole record, so damage is not mistaken for a copy that was never scored.
  if (!statistics.is_null()) {
    quality.statistics = statistics_from_json(statistics);
    if (!quality.statistics) return std::nullopt;
  }
  if (!requantized.is_null()) {
    if (!requantized.is_string()) return std::nullopt;
    quality.requantized_from = requantized.get<std::string>();
  }
  return quality;
}

}  // namespace quenrith::optimizer
