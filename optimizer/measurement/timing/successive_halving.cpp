/*
 * Spends the budget by running candidates one at a time and halving the field between rounds.
 * run() calls first_round, then alternates better_half and measure_up_to until settled() or the
 * budget ends it, and finish() hands the outcome over. Every run goes through run_once, which asks
 * RunTimes whether it would fit and adds to outcome_, the state the other steps read. Between
 * rounds each candidate in `alive` has at least one timed run and no error, which better_half
 * relies on.
 */
#include "optimizer/measurement/timing/successive_halving.hpp"

#include <algorithm>
#include <numeric>

#include "core/median.hpp"

namespace quenrith::optimizer {
namespace {

// Keeps the time every run took, to predict whether the next one fits in the budget.
class RunTimes {
 public:
  explicit RunTimes(std::size_t candidates) : per_candidate_(candidates) {}

  void add(std::size_t candidate, double seconds) {
    per_candidate_[candidate].push_back(seconds);
    all_.push_back(seconds);
  }
  // The mean of the candidate's own runs, warm-up included, else of all runs: own runs of 2 s and
  // 4 s predict 3 s. Before the first run it is 0, so that run starts unless the budget has
  // already passed.
  double predict(std::size_t candidate) const {
    const auto& own = per_candidate_[candidate];
    const auto& basis = own.empty() ? all_ : own;
    if (basis.empty()) return 0.0;
    return std::accumulate(basis.begin(), basis.end(), 0.0) / static_cast<double>(basis.size());
  }

 private:
  std::vector<std::vector<double>> per_candidate_;
  std::vector<double> all_;
};

class Halving {
 public:
  Halving(std::size_t count, const HalvingSettings& settings, const RunCandidate& run, const std::function<double()>& now)
      : settings_(settings), run_(run), now_(now), times_(count) {
    // Not resized afterwards, which keeps the references taken in run_once and measure_up_to
    // valid.
    outcome_.candidates.resize(count);
  }

  // One run; false when the budget does not allow it or the candidate failed.
  bool run_once(std::size_t candidate, RunKind kind) {
    CandidateRuns& runs = outcome_.candidates[candidate];
    if (runs.error) return false;
    const double start = now_();
    if (start + times_.predict(candidate) > settings_.budget_s) {
      outcome_.budget_exhausted = true;
      return false;
    }
    auto result = run_(candidate, kind);
    // A failed run took time as well, so it counts before the result is looked at.
    times_.add(candidate, now_() - start);
    if (!result) {
      runs.error = result.error();
      return false;
    }
    if (kind == RunKind::Timed) runs.timed.push_back(*result);
    return true;
  }

  // Brings a candidate up to `target` timed runs; false when the budget ran out.
  bool measure_up_to(std::size_t candidate, std::size_t target) {
    CandidateRuns& runs = outcome_.candidates[candidate];
    ++runs.rounds;
    while (runs.timed.size() < target && !runs.error) {
      // A failed candidate gives true, so the round goes on with the next one; only a spent budget
      // stops it.
      if (!run_once(candidate, RunKind::Timed)) return !outcome_.budget_exhausted;
    }
    return true;
  }

  std::vector<std::size_t> first_round(std::size_t count) {
    std::vector<std::size_t> alive;
    for (std::size_t i = 0; i < count && !outcome_.budget_exhausted; ++i) {
      ++outcome_.candidates[i].rounds;
      // A failed warm-up skips the timed run and keeps the candidate out of later rounds.
      if (run_once(i, RunKind::WarmUp) && run_once(i, RunKind::Timed)) alive.push_back(i);
    }
    return alive;
  }

  // The better half of the contenders by median rate (rounded up), plus the protected candidate.
  std::vector<std::size_t> better_half(const std::vector<std::size_t>& alive) const {
    const auto rate = [&](std::size_t i) { return summarise(outcome_.candidates[i].timed)->tokens_per_sec; };
    std::vector<std::size_t> ranked;
    bool keep_alive = false;
    for (std::size_t i : alive) {
      if (i == settings_.always_keep) {
        keep_alive = true;
      } else {
        ranked.push_back(i);
      }
    }
    // Equal rates keep candidate order, so the lower index survives a tie.
    std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) { return rate(a) > rate(b); });
    // 5 contenders leave (5 + 1) / 2 = 3, and a single one is never halved away; the protected
    // candidate is not in this count.
    ranked.resize((ranked.size() + 1) / 2);
    if (keep_alive) ranked.push_back(*settings_.always_keep);
    std::sort(ranked.begin(), ranked.end());  // measured in candidate order
    return ranked;
  }

  // Moves outcome_ out, so this must be the last call on the object.
  HalvingOutcome finish() {
    for (CandidateRuns& runs : outcome_.candidates) runs.cut_early = runs.timed.size() < settings_.repetitions;
    return std::move(outcome_);
  }

  // Nothing left to decide: at most one candidate besides the protected one, all measured in full.
  bool settled(const std::vector<std::size_t>& alive, std::size_t repetitions) const {
    std::size_t contenders = 0;
    for (std::size_t i : alive) {
      if (outcome_.candidates[i].timed.size() < repetitions) return false;
      if (i != settings_.always_keep) ++contenders;
    }
    return contenders <= 1;
  }

  std::size_t contenders(const std::vector<std::size_t>& alive) const {
    return static_cast<std::size_t>(
        std::count_if(alive.begin(), alive.end(), [&](std::size_t i) { return i != settings_.always_keep; }));
  }

  HalvingOutcome run(std::size_t count) {
    const std::size_t repetitions = std::max<std::uint32_t>(settings_.repetitions, 1);
    std::vector<std::size_t> alive = first_round(count);
    std::size_t target = 1;
    while (!alive.empty() && !outcome_.budget_exhausted && !settled(alive, repetitions)) {
      if (contenders(alive) > 1) alive = better_half(alive);
      if (settled(alive, repetitions)) break;
      // With 3 repetitions the targets run 1, 3, 6, 9: the second round counts the timed run of
      // the first, later ones add 3 more. Eight candidates then take 8, 4 × 2 and 2 × 3 timed
      // runs, 22 in all, if nothing fails and the budget lasts.
      target = target == 1 ? repetitions : target + repetitions;
      for (std::size_t candidate : alive) {
        if (!measure_up_to(candidate, target)) break;
      }
      std::erase_if(alive, [&](std::size_t i) { return outcome_.candidates[i].error.has_value(); });
    }
    return finish();
  }

 private:
  const HalvingSettings& settings_;
  const RunCandidate& run_;
  const std::function<double()>& now_;
  RunTimes times_;
  HalvingOutcome outcome_;
};

}  // namespace

HalvingOutcome successive_halving(std::size_t candidate_count, const HalvingSettings& settings, const RunCandidate& run,
                                  const std::function<double()>& now) {
  return Halving(candidate_count, settings, run, now).run(candidate_count);
}

std::optional<RunSummary> summarise(const std::vector<core::BenchmarkResult>& timed) {
  if (timed.empty()) return std::nullopt;
  std::vector<double> rates;
  std::vector<double> latencies;
  RunSummary summary;
  for (const core::BenchmarkResult& run : timed) {
    rates.push_back(run.tokens_per_sec);
    latencies.push_back(run.latency_ms);
    summary.peak_memory_mb = std::max(summary.peak_memory_mb, run.peak_memory_mb);
  }
  summary.tokens_per_sec = core::median(rates);
  summary.latency_ms = core::median(latencies);
  const auto [low, high] = std::minmax_element(rates.begin(), rates.end());
  summary.slowest_tokens_per_sec = *low;
  summary.fastest_tokens_per_sec = *high;
  // The guard avoids dividing by a median of 0; rates of 100, 200 and 300 give (300 - 100) / 200 =
  // 1.
  summary.relative_spread = summary.tokens_per_sec > 0.0 ? (*high - *low) / summary.tokens_per_sec : 0.0;
  return summary;
}

}  // namespace quenrith::optimizer
