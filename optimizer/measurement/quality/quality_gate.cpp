/*
 * Decides which quantised copies of a model may be chosen by scoring some of them and placing
 * others by their order on a ladder. find_quality_edge splits the grid's quantisations into those
 * that are never ruled out and the ladder's rungs, which bisect_ladder makes, scores and settles
 * one at a time. Scores go through a QualityJudge, which reads slices until the verdict is clear
 * and carries its scorer, deadline and last run's length from one copy to the next. A copy that
 * cannot be made or scored ends as a reason on its entry, not as an error returned to the caller.
 */
#include "optimizer/measurement/quality/quality_gate.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "core/text_format.hpp"
#include "model-ir/gguf_file_type.hpp"
#include "optimizer/measurement/quality/quality_scorer.hpp"
#include "optimizer/measurement/copies/run_files.hpp"
#include "platform/path_lookup.hpp"
#include "platform/stop.hpp"

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;

// The fastest predicted speed among a quantisation's configurations.
std::map<QuantizationStrategy, double> predicted_speeds(const std::vector<core::RuntimeConfig>& grid,
                                                        const PredictionInputs* predictions) {
  // Only quantisations with a prediction get a key, and skip_hopeless leaves a copy without one
  // alone. A new key starts at 0.0, so configurations predicted at 40 and 55 tokens/s leave 55.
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
  std::vector<QuantizationStrategy> order;
  for (const core::RuntimeConfig& config : grid) {
    if (std::find(order.begin(), order.end(), config.quantization) == order.end()) order.push_back(config.quantization);
  }
  return order;
}

std::string kld_text(const KldStatistics& statistics) { return core::format_fixed(statistics.mean_kld.value, 4); }

// "... about 40 s left", or nothing without a forecast.
std::string time_left(const ScoringProgress& progress) {
  // The forecast may be unset, as in judge_q8_cache's own progress, and calling an empty
  // std::function throws.
  if (!progress.seconds_left) return {};
  const double left = progress.seconds_left();
  if (left < 0) return {};
  return fmt::format(" ... about {} s left", core::format_fixed(left, 0));
}

std::string copy_name(QuantizationStrategy q, KvCacheType cache) {
  return cache == KvCacheType::F16 ? std::string(core::to_text(q))
                                   : fmt::format("{} with a {} cache", core::to_text(q), to_text(cache));
}

// The copy's figures, run with `cache`, read until the verdict is clear; else the reason they are
// unknown.
void score(CopyQuality& entry, QualityJudge& judge, const std::filesystem::path& copy, KvCacheType cache,
           ScoringProgress& progress, core::LineSink& sink) {
  // Fills in figures or a reason but never the standing: the caller decides that, since a source's
  // copy is scored without being held to the budget.
  auto judged = judge.judge(entry.quantization, copy, cache, progress, sink);
  if (!judged) {
    entry.reason = judged.error().chain_text();
    return;
  }
  entry.statistics = judged->statistics;
  entry.slices_read = judged->slices_read;
  entry.slices_total = judged->slices_total;
  // True only when no slice had to be run: 3 kept of 4 read is not "kept".
  entry.from_cache = judged->slices_kept == judged->slices_read;
}

// " (over 1 of 4 slices: clear of the budget)" when the verdict came before the text's end.
std::string slices_text(const CopyQuality& entry) {
  if (entry.slices_total <= 1) return {};
  return entry.slices_read < entry.slices_total
             ? fmt::format(" (over {} of {} slices: clear of the budget)", entry.slices_read, entry.slices_total)
             : fmt::format(" (over all {} slices)", entry.slices_total);
}

// Within or over the budget, said on `sink` under `name`; unknown without figures.
void judge_against_budget(CopyQuality& entry, std::string_view name, double max_kld, const core::Edition& edition,
                          core::LineSink& sink) {
  // The standing is left as it came in, so callers must pass an entry that is still Unknown;
  // bisect_ladder and confirm_within read that value afterwards to detect a failure.
  if (!entry.statistics) {
    sink.line(fmt::format("{}Quality: {} unknown ({}); it is not timed", edition.log_prefix(), name, entry.reason));
    return;
  }
  // The budget itself is allowed: with 0.05, a mean of exactly 0.05 is within.
  entry.standing = entry.statistics->mean_kld.value <= max_kld ? QualityStanding::Within : QualityStanding::Over;
  sink.line(fmt::format("{}Quality: {} mean KLD {}{}{} \u2014 {} the budget of {}", edition.log_prefix(), name,
                        kld_text(*entry.statistics), slices_text(entry), entry.from_cache ? " (kept)" : "",
                        entry.standing == QualityStanding::Within ? "within" : "over", core::format_fixed(max_kld, 4)));
}

// "between Q6_K 0.0040 and Q5_K_M 0.0300", naming the scored rungs either side.
std::string between_text(std::span<const QuantizationStrategy> ladder, std::span<const Rung> rungs, std::size_t i) {
  // `ladder` and `rungs` must run in parallel, as one index names the quantisation in the first
  // and its figure in the second.
  const auto [finer, coarser] = scored_neighbours(rungs, i);
  const auto named = [&](std::size_t j) {
    return fmt::format("{} {}", core::to_text(ladder[j]), core::format_fixed(rungs[j].mean_kld, 4));
  };
  if (finer && coarser) return fmt::format("between {} and {}", named(*finer), named(*coarser));
  if (finer) return fmt::format("coarser than {}", named(*finer));
  if (coarser) return fmt::format("finer than {}", named(*coarser));
  return {};
}

// Entries start Unknown, so one that no later step settles is not taken for a copy within the
// budget.
CopyQuality entry_for(QuantizationStrategy q, const std::optional<std::string>& requantized) {
  return CopyQuality{.quantization = q,
                     .standing = QualityStanding::Unknown,
                     .statistics = std::nullopt,
                     .requantized_from = requantized,
                     .reason = {},
                     .from_cache = false};
}

}  // namespace

// The model and the edition are held by reference and must outlive the judge. No text is looked up
// here; that waits for ready().
QualityJudge::QualityJudge(const core::ModelInfo& model, std::uint32_t threads, QualityGateSettings settings,
                           std::function<double()> now, const core::Edition& edition)
    : model_(model), threads_(threads), settings_(settings), now_(std::move(now)), edition_(edition) {}

QualityJudge::~QualityJudge() = default;

core::Result<JudgedCopy> QualityJudge::judge(QuantizationStrategy q, const std::filesystem::path& copy,
                                             KvCacheType cache, ScoringProgress& progress, core::LineSink& sink) {
  // ready() sets `unavailable_` whenever it returns false, so there is an error to pass on.
  if (!ready()) return core::fail(*unavailable_);
  // Counted before any slice is read, so a copy that fails still counts. The status line takes the
  // larger of planned and done, so a fourth score in a plan of 3 shows 4/4, not 4/3.
  ++progress.done;
  const std::size_t total = scorer_->slice_count();
  JudgedCopy judged;
  judged.slices_total = static_cast<std::uint32_t>(total);
  // Taken before the loop, so slices run by this call are not reported as kept.
  judged.slices_kept = static_cast<std::uint32_t>(scorer_->kept_count(q, cache));
  std::vector<SliceScore> read;
  for (std::size_t slice = 0; slice < total; ++slice) {
    const auto& scored = scorer_->scored(q, cache);
    if (const auto kept = scored.find(slice); kept != scored.end()) {
      read.push_back(kept->second);
    } else {
      // Only a slice that has to be run meets the stop and deadline checks. A copy whose slices
      // are all kept still gets its verdict after the deadline.
      if (platform::stop_requested()) return core::fail("stopped");
      const double started = now_();
      // The last run's length, from whichever copy it was, stands as the guess for the next. With
      // a deadline of 60 s and a last run of 20 s, a run may start at 40 s (ending at 60) but not
      // at 45 s (65). Before the first run there is no guess, and only the start time counts.
      if (started >= settings_.deadline_s || (last_run_s_ && started + *last_run_s_ > settings_.deadline_s)) {
        return core::fail(std::string(kQualityOutOfTime));
      }
      sink.status(fmt::format("{}[scoring {}/{}] {} slice {}/{}{}", edition_.log_prefix(), progress.done,
                              std::max(progress.planned, progress.done), copy_name(q, cache), slice + 1, total,
                              time_left(progress)));
      auto scored_now = scorer_->score(q, copy, cache, slice);
      // Recorded before the error check, so the time a failed run took also informs the next
      // deadline check.
      last_run_s_ = now_() - started;
      if (!scored_now) return core::fail(scored_now.error());
      read.push_back(*scored_now);
    }
    // The last argument tells the verdict whether the whole text has been read, when no further
    // slice can change the figure.
    if (slices_verdict(read, settings_.max_kld, read.size() == total) != KldVerdict::Undecided) break;
  }
  judged.slices_read = static_cast<std::uint32_t>(read.size());
  // Reading may stop before every kept slice is used: with 4 kept and a clear verdict after 1,
  // this gives 1, which score() compares with the slices read.
  judged.slices_kept = std::min(judged.slices_kept, judged.slices_read);
  judged.statistics = *combine_slices(read);
  return judged;
}

// The tool is looked for on each call and its absence is not stored in `unavailable_`, unlike a
// missing text. judge() does not make this check itself, so bisect_ladder asks here before it has
// a copy made.
std::optional<core::Error> QualityJudge::unavailable() {
  if (!ready()) return unavailable_;
  if (!platform::find_in_path(kPerplexityTool)) {
    return core::Error(fmt::format("{} not found \u2014 install llama.cpp to measure quality", kPerplexityTool));
  }
  return std::nullopt;
}

// Without a scorer nothing was scored, so there is nothing to write. A failed write is only a
// warning because the verdicts already given do not depend on it.
void QualityJudge::keep(core::LineSink& sink) const {
  if (!scorer_) return;
  if (auto kept = scorer_->keep(); !kept) {
    sink.line(fmt::format("{}Warning: the quality figures could not be kept: {}", edition_.log_prefix(),
                          kept.error().chain_text()));
  }
}

// Sets up the scorer once. A failure to find the text is remembered too, so later copies fail at
// once with the same error instead of searching again.
bool QualityJudge::ready() {
  if (scorer_) return true;
  if (unavailable_) return false;
  auto text = settings_.text ? core::Result<std::filesystem::path>(*settings_.text) : quality_text(std::nullopt, edition_);
  if (!text) {
    unavailable_ = text.error();
    return false;
  }
  scorer_ = std::make_unique<SlicedScorer>(model_, SlicedSetup{.text = *text,
                                                               .context = quality_context(model_, std::nullopt),
                                                               .threads = threads_,
                                                               .use_cache = settings_.use_cache,
                                                               .placement_args = settings_.placement_args});
  return true;
}

// Starts at 1, so an empty grid still gives a usable count; widths of 4, 8 and 6 give 8.
std::uint32_t quality_threads(const std::vector<core::RuntimeConfig>& grid) {
  std::uint32_t threads = 1;
  for (const core::RuntimeConfig& config : grid) threads = std::max(threads, config.threads);
  return threads;
}

std::optional<std::string> max_kld_problem(double max_kld) {
  // NaN fails the first comparison and infinity the second test, so both get the message; 0.001
  // itself is accepted.
  if (max_kld >= kSmallestMaxKld && std::isfinite(max_kld)) return std::nullopt;
  return fmt::format(
      "max_kld must be a finite number of at least {} (a model scored against its own logits stays near 0.0005), "
      "or none for a choice by speed only; got {}",
      kSmallestMaxKld, max_kld);
}

std::optional<std::string> source_quantization(const core::ModelInfo& model, const SourceFacts& source) {
  // A known file type decides first. One that is neither float nor named falls through to the
  // size.
  if (model.ir.file_type) {
    if (model_ir::gguf_file_type_is_float(*model.ir.file_type)) return std::nullopt;
    if (const auto name = model_ir::gguf_file_type_name(*model.ir.file_type)) return std::string(*name);
  }
  // Half precision takes 16 bits a weight, so 14 or more counts as unquantised, and so does an
  // unknown size. At 5.12 bits the text is "a 5.1-bit quantisation".
  if (!source.bits_per_weight || *source.bits_per_weight >= 14.0) return std::nullopt;
  return fmt::format("a {}-bit quantisation", core::format_fixed(*source.bits_per_weight, 1));
}

namespace {

// Bisects the ladder's copies: each copy scored is made first, its verdict read off its slices.
std::vector<CopyQuality> bisect_ladder(std::span<const QuantizationStrategy> ladder, const CopyMaker& make,
                                       QualityJudge& judge, ScoringProgress& progress, double max_kld,
                                       const std::optional<std::string>& requantized, const core::Edition& edition,
                                       core::LineSink& sink) {
  // `entries`, `rungs` and `ladder` share their indexes throughout.
  std::vector<CopyQuality> entries;
  for (QuantizationStrategy q : ladder) entries.push_back(entry_for(q, requantized));
  std::vector<Rung> rungs(ladder.size());
  std::size_t said_contradictions = 0;
  // Each pass must leave its rung Failed, Within or Over, including every `continue`; a rung left
  // unscored could be offered again without end.
  while (const auto next = next_rung_to_score(rungs)) {
    CopyQuality& entry = entries[*next];
    // After a stop, the rungs still offered are marked failed one by one, with no copy made and no
    // line printed.
    if (platform::stop_requested()) {
      entry.reason = "stopped";
      rungs[*next].state = RungState::Failed;
      continue;
    }
    // Without a way to score, no copy is made to be scored.
    if (const auto unavailable = judge.unavailable()) {
      entry.reason = unavailable->chain_text();
      judge_against_budget(entry, core::to_text(entry.quantization), max_kld, edition, sink);
      rungs[*next].state = RungState::Failed;
      continue;
    }
    auto copy = make(entry.quantization);
    if (copy) {
      score(entry, judge, *copy, KvCacheType::F16, progress, sink);
    } else {
      entry.reason = copy.error().chain_text();
    }
    judge_against_budget(entry, core::to_text(entry.quantization), max_kld, edition, sink);
    if (entry.standing == QualityStanding::Unknown) {
      rungs[*next].state = RungState::Failed;
      continue;
    }
    rungs[*next] = Rung{entry.standing == QualityStanding::Within ? RungState::Within : RungState::Over,
                        entry.statistics->mean_kld.value};
    const auto contradictions = order_contradictions(rungs);
    // Starts after those already said: with 1 said before and 3 found now, two lines are printed.
    for (std::size_t i = said_contradictions; i < contradictions.size(); ++i) {
      const auto [finer, coarser] = contradictions[i];
      sink.line(fmt::format("{}Quality: {} is over the budget but the coarser {} within it, against the usual order; "
                            "the copies between them are scored",
                            edition.log_prefix(), core::to_text(ladder[finer]), core::to_text(ladder[coarser])));
    }
    said_contradictions = contradictions.size();
  }
  // Placement waits until bisection has ended, since each new score can move the edge. Rungs with
  // their own figure, and failed ones, keep their entries as they are.
  const std::vector<RungPlacement> placed = place_rungs(rungs);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    CopyQuality& entry = entries[i];
    if (placed[i] == RungPlacement::WithinByOrder) {
      entry.standing = QualityStanding::WithinByOrder;
      entry.reason = fmt::format("within the budget by order: {}", between_text(ladder, rungs, i));
    } else if (placed[i] == RungPlacement::OverByOrder) {
      entry.standing = QualityStanding::OverByOrder;
      entry.reason = fmt::format("over the budget by order: {}", between_text(ladder, rungs, i));
    } else {
      continue;
    }
    sink.line(fmt::format("{}Quality: {} {}", edition.log_prefix(), core::to_text(entry.quantization), entry.reason));
  }
  return entries;
}

}  // namespace

// A copy within the budget by order but predicted below kSlowerThanChosen of the fastest copy that
// may win cannot win: it is skipped, neither made nor timed.
void skip_hopeless(std::vector<CopyQuality>& judged, const std::map<QuantizationStrategy, double>& speeds) {
  // The pace is fixed in a first pass, before any entry changes, so the result does not depend on
  // the entries' order. The fastest copy can never skip itself. At 80 tokens/s the limit is 40:
  // 39.9 is skipped, 40 stays.
  double fastest = 0.0;
  std::optional<QuantizationStrategy> whose;
  for (const CopyQuality& entry : judged) {
    const auto speed = speeds.find(entry.quantization);
    if (entry.may_win() && speed != speeds.end() && speed->second > fastest) {
      fastest = speed->second;
      whose = entry.quantization;
    }
  }
  if (!whose) return;
  for (CopyQuality& entry : judged) {
    const auto speed = speeds.find(entry.quantization);
    if (entry.standing != QualityStanding::WithinByOrder || speed == speeds.end() ||
        speed->second >= kSlowerThanChosen * fastest) {
      continue;
    }
    entry.standing = QualityStanding::Skipped;
    entry.reason = fmt::format("predicted at {} tokens/s, below {} of {}'s {}, which may win",
                               core::format_fixed(speed->second, 1), core::format_fixed(kSlowerThanChosen, 2),
                               core::to_text(*whose), core::format_fixed(fastest, 1));
  }
}

std::vector<CopyQuality> find_quality_edge(const std::vector<core::RuntimeConfig>& grid, const RunFiles& files,
                                           const CopyMaker& make, const core::ModelInfo& model,
                                           QuantizationStrategy own, const PredictionInputs* predictions,
                                           QualityJudge& judge, ScoringProgress& progress, double max_kld,
                                           const core::Edition& edition, core::LineSink& sink) {
  const std::optional<std::string> requantized = source_quantization(model, source_facts(model));
  const std::vector<QuantizationStrategy> order = quantizations_of(grid);
  std::vector<QuantizationStrategy> ladder;
  std::vector<CopyQuality> judged;
  for (const QuantizationStrategy q : order) {
    const bool is_copy = !files.from_source.contains(q);
    // What runs from the source, `own`, and a copy without a ladder rank fall through to the
    // Source entry below; only the others are bisected.
    if (is_copy && q != own && ladder_rank(q)) {
      ladder.push_back(q);
      continue;
    }
    CopyQuality entry = entry_for(q, is_copy ? requantized : std::nullopt);
    // Set before scoring and not revised after it: judge_against_budget is not called here, so
    // even a high figure or a failed run leaves the standing alone.
    entry.standing = QualityStanding::Source;
    // The source's own quantisation, as a copy, is scored too (its loss shows what a copy of a
    // quantised source costs) but is never ruled out.
    if (is_copy && !platform::stop_requested()) {
      if (auto copy = make(q)) {
        score(entry, judge, *copy, KvCacheType::F16, progress, sink);
        if (entry.statistics) {
          sink.line(fmt::format("{}Quality: {} mean KLD {}{} \u2014 the source's own quantisation",
                                edition.log_prefix(), core::to_text(q), kld_text(*entry.statistics),
                                entry.from_cache ? " (kept)" : ""));
        }
      } else {
        entry.reason = copy.error().chain_text();
      }
    }
    judged.push_back(std::move(entry));
  }
  // Until here the copies stand in the grid's order, while bisection reads a rung's neighbours as
  // finer and coarser.
  ladder = on_ladder(ladder);
  std::vector<CopyQuality> rungs = bisect_ladder(ladder, make, judge, progress, max_kld, requantized, edition, sink);
  judged.insert(judged.end(), std::make_move_iterator(rungs.begin()), std::make_move_iterator(rungs.end()));
  // Must follow the bisection, which decides the standings it reads. Null predictions give an
  // empty map, and nothing is skipped.
  skip_hopeless(judged, predicted_speeds(grid, predictions));
  judge.keep(sink);
  // In the grid's order, as the report lists them.
  std::vector<CopyQuality> ordered;
  // `order` holds no duplicates, so each entry is moved out once. A moved entry keeps its enum
  // value and simply fails to match in later passes.
  for (const QuantizationStrategy q : order) {
    for (CopyQuality& entry : judged) {
      if (entry.quantization == q) ordered.push_back(std::move(entry));
    }
  }
  return ordered;
}

bool confirm_within(CopyQuality& entry, const std::filesystem::path& copy, QualityJudge& judge,
                    ScoringProgress& progress, double max_kld, const core::Edition& edition, core::LineSink& sink) {
  // Any other standing is already settled, so the answer comes without a run.
  if (entry.standing != QualityStanding::WithinByOrder) return entry.may_win();
  // Saved for the message below, because the reason is cleared before scoring. The standing goes
  // back to Unknown so that a failed run cannot leave the copy within by order; the function then
  // returns false.
  const std::string placed = entry.reason;
  entry.reason.clear();
  entry.standing = QualityStanding::Unknown;
  score(entry, judge, copy, KvCacheType::F16, progress, sink);
  judge_against_budget(entry, core::to_text(entry.quantization), max_kld, edition, sink);
  judge.keep(sink);
  if (entry.standing == QualityStanding::Over) {
    sink.line(fmt::format("{}Quality: {} was placed {}, but its own figure is over the budget: the order does not "
                          "hold on this model",
                          edition.log_prefix(), core::to_text(entry.quantization), placed));
  }
  return entry.standing == QualityStanding::Within;
}

CopyQuality judge_q8_cache(QualityJudge& judge, QuantizationStrategy quantization, const std::filesystem::path& copy,
                           double max_kld, const core::Edition& edition, core::LineSink& sink) {
  CopyQuality entry = entry_for(quantization, std::nullopt);
  // A fresh progress has no plan and no forecast, so the status line reads 1/1 with no time left.
  ScoringProgress progress;
  score(entry, judge, copy, KvCacheType::Q8_0, progress, sink);
  judge_against_budget(entry, copy_name(quantization, KvCacheType::Q8_0), max_kld, edition, sink);
  if (entry.statistics) judge.keep(sink);
  return entry;
}

}  // namespace quenrith::optimizer
