// The quality gate of a measurement: which quantised copies may be chosen at all, decided
// before any is timed.
//
// Quality is deterministic and kept for good, timing is noisy and costly, so quality comes
// first. The copies on the quality ladder (quality_ladder.hpp) are not all scored: the edge the
// budget `max_kld` cuts the ladder at is found by bisection, and the copies either side of it are
// placed by order (within or over the budget "by order"). Each copy scored is read slice by slice
// of the text only until its verdict is clear (slice_verdict.hpp). A copy over the budget is never
// timed, and neither is one whose quality is unknown (llama-perplexity missing or failing, or the
// gate's deadline passed); a copy over the budget by order is never even made. The source's own
// quantisation (the default configuration's) is always within the budget; when it runs a copy,
// the copy is scored all the same, to show what it costs. With predictions, a copy within the
// budget by order but predicted slower than `kSlowerThanChosen` of another within it cannot win,
// so it is skipped, neither made nor timed. A copy within by order that is about to be chosen is
// scored first (`confirm_within`), so a winner's figure is always measured.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/edition.hpp"
#include "core/progress.hpp"
#include "core/records.hpp"
#include "optimizer/measurement/quality/copy_quality.hpp"
#include "optimizer/measurement/quality/quality_ladder.hpp"
#include "optimizer/measurement/quality/sliced_scorer.hpp"
#include "optimizer/measurement/quality/slice_verdict.hpp"
#include "optimizer/measurement/copies/run_files.hpp"
#include "optimizer/prediction/config_prediction.hpp"
#include "optimizer/workload/llama_knobs.hpp"

namespace quenrith::optimizer {

// The default quality budget: mean KL divergence from the source, in nats per token. About
// 0.01 to 0.05 is typical of 4-bit copies of trained models, above 0.1 a substantial loss.
inline constexpr double kDefaultMaxKld = 0.05;
// A model scored against its own stored logits stays near 0.0005: a tighter budget cannot be told.
inline constexpr double kSmallestMaxKld = 0.001;
// Why `max_kld` cannot be a quality budget (below kSmallestMaxKld, or not finite); absent when it can.
std::optional<std::string> max_kld_problem(double max_kld);

// Why a copy's quality is unknown when the gate's deadline passed first.
inline constexpr std::string_view kQualityOutOfTime = "the time budget ran out before its quality was measured";

// A copy predicted below this share of a within-budget copy's speed is not worth judging. The
// margin is wide because the predictions rank nearby quantisations less surely than far ones:
// below half, the copy cannot win.
inline constexpr double kSlowerThanChosen = 0.5;

struct QualityGateSettings {
  double max_kld = kDefaultMaxKld;
  double deadline_s = 60.0;  // no quality run starts after this many seconds of the budget
  bool use_cache = true;
  // The text the copies are scored on (calibration_text.hpp's scored part); absent: the package's.
  std::optional<std::filesystem::path> text;
  // Across servers, the scoring runs there too (perplexity_run.hpp): the model may fit on
  // none of the machines alone.
  std::vector<std::string> placement_args = {};
};

// Where a measurement's progress stands, for the lines that say so: "[scoring 2/3] Q5_K_M slice
// 1/4 ... about 40 s left".
struct ScoringProgress {
  std::function<double()> seconds_left;  // by the forecast; absent figure when it returns < 0
  std::size_t planned = 0;               // scores the plan expects
  std::size_t done = 0;                  // scores started so far
};

// A copy's figures over the slices read, and how many there were.
struct JudgedCopy {
  KldStatistics statistics;
  std::uint32_t slices_read = 0;
  std::uint32_t slices_total = 0;
  std::uint32_t slices_kept = 0;  // of those read, kept from an earlier call
};

// Scores copies one after another for a measurement, within the gate's deadline, slice by slice
// (sliced_scorer.hpp); set up on the first copy that needs it, and kept for the measurement's
// length so that the source's logits are written once per slice.
class QualityJudge {
 public:
  // `threads`: the source's run and the copies' (quality_threads).
  QualityJudge(const core::ModelInfo& model, std::uint32_t threads, QualityGateSettings settings,
               std::function<double()> now, const core::Edition& edition);
  ~QualityJudge();
  QualityJudge(const QualityJudge&) = delete;
  QualityJudge& operator=(const QualityJudge&) = delete;

  // Reads the copy's slices, kept ones first, until its verdict against the budget is clear or the
  // text is read; progress lines go to `sink`. Errors: the runs', or the deadline passed before a
  // verdict (the slices read stay kept).
  core::Result<JudgedCopy> judge(core::QuantizationStrategy q, const std::filesystem::path& copy, KvCacheType cache,
                                 ScoringProgress& progress, core::LineSink& sink);
  // Why no copy can be scored at all (no llama-perplexity, no text); absent when one can.
  std::optional<core::Error> unavailable();
  // Writes what was scored; a failure is said on `sink`.
  void keep(core::LineSink& sink) const;
  // Moves the deadline: the scores a choice needs after the timing may use the whole budget.
  void extend_deadline(double deadline_s) { settings_.deadline_s = std::max(settings_.deadline_s, deadline_s); }

 private:
  bool ready();

  const core::ModelInfo& model_;
  std::uint32_t threads_;
  QualityGateSettings settings_;
  std::function<double()> now_;
  const core::Edition& edition_;
  std::unique_ptr<SlicedScorer> scorer_;
  std::optional<core::Error> unavailable_;
  std::optional<double> last_run_s_;
};

// As many threads as the grid's widest configuration.
std::uint32_t quality_threads(const std::vector<core::RuntimeConfig>& grid);

// Makes a copy for scoring (run_files.hpp's make_copy), or says why it cannot be made.
using CopyMaker = std::function<core::Result<std::filesystem::path>(core::QuantizationStrategy)>;

// One entry per quantisation in `grid`, in `grid`'s order of first appearance. `own` is the
// source's own quantisation; `files` says which run from the source.
std::vector<CopyQuality> find_quality_edge(const std::vector<core::RuntimeConfig>& grid, const RunFiles& files,
                                           const CopyMaker& make, const core::ModelInfo& model,
                                           core::QuantizationStrategy own, const PredictionInputs* predictions,
                                           QualityJudge& judge, ScoringProgress& progress, double max_kld,
                                           const core::Edition& edition, core::LineSink& sink);

// Marks Skipped, with the reason, each copy within the budget by order whose predicted speed
// (`speeds`, tokens/s by quantisation) is below kSlowerThanChosen of the fastest copy that may win.
void skip_hopeless(std::vector<CopyQuality>& judged, const std::map<core::QuantizationStrategy, double>& speeds);

// Scores a copy placed within the budget by order, about to be chosen: true when it is within
// the budget by its own figure (its entry updated), false when it is over or its quality cannot
// be measured (its entry says which, and the contradiction of the order is said on `sink`).
bool confirm_within(CopyQuality& entry, const std::filesystem::path& copy, QualityJudge& judge,
                    ScoringProgress& progress, double max_kld, const core::Edition& edition, core::LineSink& sink);

// A copy run with a Q8_0 KV cache, judged against the budget like a copy: Within, Over, or
// Unknown with the reason. Progress goes to `sink`.
CopyQuality judge_q8_cache(QualityJudge& judge, core::QuantizationStrategy quantization,
                           const std::filesystem::path& copy, double max_kld, const core::Edition& edition,
                           core::LineSink& sink);

// The kind of an already-quantised source: its GGUF file type's name ("Q4_K_M"), else from its
// size ("a 5.1-bit quantisation"); absent for a source stored at full or half precision.
std::optional<std::string> source_quantization(const core::ModelInfo& model, const SourceFacts& source);

}  // namespace quenrith::optimizer
