// The quality gate of a measurement: which quantised copies may be chosen at all, decided
// before any is timed.
//
// Quality is deterministic and kept for good, timing is noisy and costly, so quality comes
// first. Each copy's mean KL divergence from the source (quality_scorer.hpp) is compared with
// the budget `max_kld`: a copy over it is never timed, and neither is one whose quality is not
// known (llama-perplexity missing or failing, or the gate's share of the time budget spent).
// The source's own quantisation (the default configuration's) is always within the budget;
// when it runs a copy, the copy is scored all the same, to show what it costs.
// Copies are judged fastest-predicted first; with predictions, a copy predicted slower than
// `kSlowerThanChosen` of a copy already within the budget cannot win, so it is skipped unjudged
// and untimed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/edition.hpp"
#include "core/progress.hpp"
#include "core/records.hpp"
#include "optimizer/measurement/copy_quality.hpp"
#include "optimizer/measurement/quality_scorer.hpp"
#include "optimizer/measurement/run_files.hpp"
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

// A copy predicted below this share of a within-budget copy's speed is not worth judging. The
// margin is wide because the predictions rank nearby quantisations less surely than far ones:
// below half, the copy cannot win.
inline constexpr double kSlowerThanChosen = 0.5;

struct QualityGateSettings {
  double max_kld = kDefaultMaxKld;
  double deadline_s = 60.0;  // no quality run starts after this many seconds of the budget
  bool use_cache = true;
};

// Scores copies one after another for a measurement, within the gate's deadline; set up on
// the first copy that needs it, and kept for the measurement's length so that the source's
// logits are written once.
class QualityJudge {
 public:
  // `threads`: the source's run and the copies' (quality_threads).
  QualityJudge(const core::ModelInfo& model, std::uint32_t threads, QualityGateSettings settings,
               std::function<double()> now, const core::Edition& edition);
  ~QualityJudge();
  QualityJudge(const QualityJudge&) = delete;
  QualityJudge& operator=(const QualityJudge&) = delete;

  // Kept figures, when an earlier call measured this copy with this cache.
  std::optional<KldStatistics> kept(core::QuantizationStrategy q, KvCacheType cache = KvCacheType::F16);
  // Measured now, or the reason it cannot be (the deadline passed or would during the run).
  core::Result<KldStatistics> measure(core::QuantizationStrategy q, const std::filesystem::path& copy,
                                      KvCacheType cache = KvCacheType::F16);
  void keep() const;

 private:
  bool ready();

  const core::ModelInfo& model_;
  std::uint32_t threads_;
  QualityGateSettings settings_;
  std::function<double()> now_;
  const core::Edition& edition_;
  std::unique_ptr<QualityScorer> scorer_;
  std::optional<core::Error> unavailable_;
  std::optional<double> last_run_s_;
  bool scored_any_ = false;
};

// As many threads as the grid's widest configuration.
std::uint32_t quality_threads(const std::vector<core::RuntimeConfig>& grid);

// One entry per quantisation in `grid` (ordered fastest-predicted first), in that order.
// `own` is the source's own quantisation.
std::vector<CopyQuality> judge_copies(const std::vector<core::RuntimeConfig>& grid, const RunFiles& files,
                                      const core::ModelInfo& model, core::QuantizationStrategy own,
                                      const PredictionInputs* predictions, QualityJudge& judge, double max_kld,
                                      const core::Edition& edition, core::LineSink& sink);

// A copy run with a Q8_0 KV cache, judged against the budget like a copy: Within, Over, or
// Unknown with the reason. Progress goes to `sink`.
CopyQuality judge_q8_cache(QualityJudge& judge, core::QuantizationStrategy quantization,
                           const std::filesystem::path& copy, double max_kld, const core::Edition& edition,
                           core::LineSink& sink);

// The kind of an already-quantised source: its GGUF file type's name ("Q4_K_M"), else from its
// size ("a 5.1-bit quantisation"); absent for a source stored at full or half precision.
std::optional<std::string> source_quantization(const core::ModelInfo& model, const SourceFacts& source);

}  // namespace quenrith::optimizer
