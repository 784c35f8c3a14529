/*
 * Gives each quantisation of a grid a standing against the quality budget. judge_copies() walks
 * them in grid order, gets figures through a QualityJudge and compares the mean KLD with the
 * budget. Two things pass from one copy to the next: the fastest predicted speed among those that
 * may win, which lets far slower ones be skipped without a run, and the length of the last run,
 * which tells whether another fits before the deadline. judge_q8_cache() takes the same kind of
 * judge, so a scorer already set up serves it too.
 */
#include "optimizer/measurement/quality_gate.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "core/text_format.hpp"
#include "model-ir/gguf_file_type.hpp"
#include "optimizer/measurement/quality_scorer.hpp"
#include "platform/stop.hpp"

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;

// The fastest predicted speed among a quantisation's configurations.
std::map<QuantizationStrategy, double> predicted_speeds(const std::vector<core::RuntimeConfig>& grid,
                                                        const PredictionInputs* predictions) {
  // A quantisation without any prediction gets no entry, and without `predictions` the map is
  // empty. judge_copies() reads a missing entry as an unknown speed: such a copy is neither
  // skipped nor used to skip others.
  std::map<QuantizationStrategy, double> speeds;
  if (predictions == nullptr) return speeds;
  for (const core::RuntimeConfig& config : grid) {
    const auto predicted = predict_config(*predictions, config).tokens_per_sec;
    if (!predicted) continue;
    double& best = speeds[config.quantization];
    best = std::max(best, *predicted);
  }
  return speeds;
}

// The quantisations of `grid`, in their first appearance's order.
std::vector<QuantizationStrategy> quantizations_of(const std::vector<core::RuntimeConfig>& grid) {
  // A searched list and not a set, because a set would lose the grid's order, on which the
  // skipping in judge_copies() depends.
  std::vector<QuantizationStrategy> order;
  for (const core::RuntimeConfig& config : grid) {
    if (std::find(order.begin(), order.end(), config.quantization) == order.end()) order.push_back(config.quantization);
  }
  return order;
}

std::string kld_text(const KldStatistics& statistics) { return core::format_fixed(statistics.mean_kld.value, 4); }

// The copy's figures, run with `cache`: kept from an earlier call, else measured now, else the
// reason they are unknown.
void score(CopyQuality& entry, QualityJudge& judge, const std::filesystem::path& copy, KvCacheType cache) {
  // Kept figures come first because they cost no run and are not held to the deadline, which only
  // measure() checks. Afterwards either `statistics` is set or `reason` holds the error.
  if (auto kept = judge.kept(entry.quantization, cache)) {
    entry.statistics = *kept;
    entry.from_cache = true;
  } else if (auto measured = judge.measure(entry.quantization, copy, cache)) {
    entry.statistics = *measured;
  } else {
    entry.reason = measured.error().chain_text();
  }
}

// Within or over the budget, said on `sink` under `name`; unknown without figures.
void judge_against_budget(CopyQuality& entry, std::string_view name, double max_kld, const core::Edition& edition,
                          core::LineSink& sink) {
  if (!entry.statistics) {
    sink.line(fmt::format("{}Quality: {} unknown ({}); it is not timed", edition.log_prefix(), name, entry.reason));
    return;
  }
  // A mean equal to the budget is within it. The unrounded mean is compared while the line shows
  // four decimals, so 0.05004 against 0.05 is over although both print as 0.0500.
  entry.standing = entry.statistics->mean_kld.value <= max_kld ? QualityStanding::Within : QualityStanding::Over;
  sink.line(fmt::format("{}Quality: {} mean KLD {}{} \u2014 {} the budget of {}", edition.log_prefix(), name,
                        kld_text(*entry.statistics), entry.from_cache ? " (kept)" : "",
                        entry.standing == QualityStanding::Within ? "within" : "over", core::format_fixed(max_kld, 4)));
}

}  // namespace

// `model` and `edition` are held by reference and must outlive the judge. `now` must count seconds
// on the clock that deadline_s is set against.
QualityJudge::QualityJudge(const core::ModelInfo& model, std::uint32_t threads, QualityGateSettings settings,
                           std::function<double()> now, const core::Edition& edition)
    : model_(model), threads_(threads), settings_(settings), now_(std::move(now)), edition_(edition) {}

QualityJudge::~QualityJudge() = default;

std::optional<KldStatistics> QualityJudge::kept(QuantizationStrategy q, KvCacheType cache) {
  if (!ready()) return std::nullopt;
  return scorer_->kept(q, cache);
}

core::Result<KldStatistics> QualityJudge::measure(QuantizationStrategy q, const std::filesystem::path& copy,
                                                  KvCacheType cache) {
  // ready() returns false only with `unavailable_` filled, so the dereference holds.
  if (!ready()) return core::fail(*unavailable_);
  const double started = now_();
  // The last run's length stands in for the next one's. With a deadline of 60 and a last run of 25
  // s, a start at 35 is let through (60 is not over 60) and one at 40 is refused. The first run
  // has no estimate and is held only to the deadline itself.
  if (started >= settings_.deadline_s || (last_run_s_ && started + *last_run_s_ > settings_.deadline_s)) {
    return core::fail("the time budget ran out before its quality was measured");
  }
  const bool needs_base = !scored_any_;
  auto statistics = scorer_->score(q, copy, cache);
  scored_any_ = true;
  // A comparison takes about as long as the source's run: the first one paid for both.
  const double took = now_() - started;
  // If the first call takes 24 s, 12 s is recorded. Undivided, it would make the check above
  // refuse later copies that still fit.
  last_run_s_ = needs_base ? took / 2.0 : took;
  return statistics;
}

// Without a scorer no figures were read or measured, so there is nothing to write.
void QualityJudge::keep() const {
  if (scorer_) scorer_->keep();
}

// Sets the scorer up at most once. A text that cannot be had is remembered in `unavailable_`, so
// later copies fail at once with the same error instead of looking again.
bool QualityJudge::ready() {
  if (scorer_) return true;
  if (unavailable_) return false;
  auto text = quality_text(std::nullopt, edition_);
  if (!text) {
    unavailable_ = text.error();
    return false;
  }
  scorer_ = std::make_unique<QualityScorer>(model_, ScoringSetup{.text = *text,
                                                                 .context = quality_context(model_, std::nullopt),
                                                                 .chunks = kDefaultQualityChunks,
                                                                 .threads = threads_,
                                                                 .use_cache = settings_.use_cache});
  return true;
}

std::uint32_t quality_threads(const std::vector<core::RuntimeConfig>& grid) {
  // Starting at 1 keeps an empty grid from asking for zero threads.
  std::uint32_t threads = 1;
  for (const core::RuntimeConfig& config : grid) threads = std::max(threads, config.threads);
  return threads;
}

std::optional<std::string> max_kld_problem(double max_kld) {
  // NaN fails the first comparison and infinity the second; kSmallestMaxKld itself passes.
  if (max_kld >= kSmallestMaxKld && std::isfinite(max_kld)) return std::nullopt;
  return fmt::format(
      "max_kld must be a finite number of at least {} (a model scored against its own logits stays near 0.0005), "
      "or none for a choice by speed only; got {}",
      kSmallestMaxKld, max_kld);
}

std::optional<std::string> source_quantization(const core::ModelInfo& model, const SourceFacts& source) {
  // A known file type comes before the size: a float type settles the matter here, while a
  // quantised type without a name falls through to the bits per weight.
  if (model.ir.file_type) {
    if (model_ir::gguf_file_type_is_float(*model.ir.file_type)) return std::nullopt;
    if (const auto name = model_ir::gguf_file_type_name(*model.ir.file_type)) return std::string(*name);
  }
  // At 14 bits a weight or more, as with 16-bit floats, the source counts as not quantised; so
  // does one whose size is unknown.
  if (!source.bits_per_weight || *source.bits_per_weight >= 14.0) return std::nullopt;
  return fmt::format("a {}-bit quantisation", core::format_fixed(*source.bits_per_weight, 1));
}

std::vector<CopyQuality> judge_copies(const std::vector<core::RuntimeConfig>& grid, const RunFiles& files,
                                      const core::ModelInfo& model, QuantizationStrategy own,
                                      const PredictionInputs* predictions, QualityJudge& judge, double max_kld,
                                      const core::Edition& edition, core::LineSink& sink) {
  const std::map<QuantizationStrategy, double> speeds = predicted_speeds(grid, predictions);
  const std::optional<std::string> requantized = source_quantization(model, source_facts(model));
  std::vector<CopyQuality> judged;
  // The fastest predicted speed among the copies that may win so far, and whose it is.
  std::optional<std::pair<double, QuantizationStrategy>> fastest_allowed;
  // Called only for quantisations that may be chosen. A copy over the budget or of unknown quality
  // must not set the pace, or it would rule out a slower copy that could still win.
  const auto allow = [&](QuantizationStrategy q) {
    const auto speed = speeds.find(q);
    if (speed != speeds.end() && (!fastest_allowed || speed->second > fastest_allowed->first)) {
      fastest_allowed = std::pair{speed->second, q};
    }
  };
  // Every path through the loop adds one entry, so the result follows the grid's quantisations one
  // for one. A copy can be skipped only on the strength of those before it.
  for (const QuantizationStrategy q : quantizations_of(grid)) {
    const bool is_copy = !files.from_source.contains(q);
    CopyQuality entry{.quantization = q,
                      .standing = QualityStanding::Unknown,
                      .statistics = std::nullopt,
                      .requantized_from = is_copy ? requantized : std::nullopt,
                      .reason = {},
                      .from_cache = false};
    // The source's own file runs here, so there is no copy to compare and no run is spent.
    if (!is_copy) {
      entry.standing = QualityStanding::Source;
      allow(q);
      judged.push_back(std::move(entry));
      continue;
    }
    // The source's own quantisation, as a copy, is scored too (its loss shows what a copy of a
    // quantised source costs) but is never ruled out.
    const bool own_copy = q == own;
    const auto speed = speeds.find(q);
    // With 40 tokens/s as the fastest allowed, the limit is 0.5 x 40 = 20: a copy predicted at 19
    // is skipped, one at 20 is scored.
    if (!own_copy && speed != speeds.end() && fastest_allowed &&
        speed->second < kSlowerThanChosen * fastest_allowed->first) {
      entry.standing = QualityStanding::Skipped;
      entry.reason = fmt::format("predicted at {} tokens/s, below {} of {}'s {}, which is within the budget",
                                 core::format_fixed(speed->second, 1), core::format_fixed(kSlowerThanChosen, 2),
                                 core::to_text(fastest_allowed->second), core::format_fixed(fastest_allowed->first, 1));
      judged.push_back(std::move(entry));
      continue;
    }
    // Asked between copies. After a stop the loop goes on, so that figures measured before it
    // still reach judge.keep() below.
    if (platform::stop_requested()) {
      entry.reason = "stopped";
      judged.push_back(std::move(entry));
      continue;
    }
    // at() throws when the file is absent, so `files` must hold one for each copy that gets this
    // far.
    score(entry, judge, files.files.at(q), KvCacheType::F16);
    if (own_copy) {
      // The standing is Source whatever the figures say, and even without any; its speed then
      // counts in skipping later copies.
      entry.standing = QualityStanding::Source;
      allow(q);
      if (entry.statistics) {
        sink.line(fmt::format("{}Quality: {} mean KLD {}{} \u2014 the source's own quantisation", edition.log_prefix(),
                              core::to_text(q), kld_text(*entry.statistics), entry.from_cache ? " (kept)" : ""));
      }
    } else {
      judge_against_budget(entry, core::to_text(q), max_kld, edition, sink);
      if (entry.standing == QualityStanding::Within) allow(q);
    }
    judged.push_back(std::move(entry));
  }
  judge.keep();
  return judged;
}

// Neither predicted speed nor a stop request is consulted here; only the judge can turn the run
// down. The cache type goes along with the quantisation in each lookup, which keeps these figures
// apart from the F16 ones of the same copy.
CopyQuality judge_q8_cache(QualityJudge& judge, QuantizationStrategy quantization, const std::filesystem::path& copy,
                           double max_kld, const core::Edition& edition, core::LineSink& sink) {
  CopyQuality entry{.quantization = quantization,
                    .standing = QualityStanding::Unknown,
                    .statistics = std::nullopt,
                    .requantized_from = std::nullopt,
                    .reason = {},
                    .from_cache = false};
  score(entry, judge, copy, KvCacheType::Q8_0);
  judge_against_budget(entry, fmt::format("{} with a {} cache", core::to_text(quantization), to_text(KvCacheType::Q8_0)),
                       max_kld, edition, sink);
  // judge_copies() has its own call to keep(), so figures gained here need another; without any
  // there is nothing new to write.
  if (entry.statistics) judge.keep();
  return entry;
}

}  // namespace quenrith::optimizer
