/*
 * Times candidates by successive halving under a time budget: each round brings the survivors up
 * to a common number of timed requests, drops those that failed and cuts the slower ones. The
 * round loop hands the survivors to a step that groups them by file, and one function makes every
 * call, checks the budget and records samples or errors. Rankings use the median time of a whole
 * request. All of it accumulates in one outcome, which may start from an earlier halving's
 * results.
 */
#include "optimizer/measurement/timing/bench_halving.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/median.hpp"

namespace quenrith::optimizer {
namespace {

// Good for a single run(), which moves the outcome out at its end.
class BenchHalving {
 public:
  BenchHalving(const std::vector<BenchCandidate>& candidates, const Workload& workload, const HalvingSettings& settings,
               const RunBenchCall& run, const std::function<double()>& now, BenchHalvingOutcome start)
      : candidates_(candidates), workload_(workload), settings_(settings), run_(run), now_(now),
        outcome_(std::move(start)) {
    // Results carried in are matched by index, so candidates already timed must keep their
    // positions and new ones follow them; the resize gives the new ones empty runs.
    outcome_.candidates.resize(candidates.size());
    // An earlier halving that ran out of budget would otherwise end this one after its first
    // round.
    outcome_.budget_exhausted = false;
  }

  BenchHalvingOutcome run() {
    const std::size_t repetitions = std::max<std::uint32_t>(settings_.repetitions, 1);
    std::vector<std::size_t> alive;
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      if (!outcome_.candidates[i].error) alive.push_back(i);
    }
    // Every round doubles the runs of the half left, up to `repetitions`; the last contender
    // goes there at once.
    std::size_t target = 1;
    // With 5 repetitions and 8 contenders of clearly different speed, the targets run 1, 2, 4, 5
    // while 8, 4, 2 and 1 contenders are left.
    while (!alive.empty()) {
      measure_up_to(alive, target);
      std::erase_if(alive, [&](std::size_t i) { return outcome_.candidates[i].error.has_value(); });
      // Also true once every candidate has failed, since an empty list counts as measured in full.
      if (outcome_.budget_exhausted || measured_in_full(alive, repetitions)) break;
      if (contenders(alive) > 1) alive = better_half(alive);
      target = contenders(alive) > 1 ? std::min(target * 2, repetitions) : repetitions;
    }
    for (BenchRuns& runs : outcome_.candidates) runs.cut_early = runs.timed.size() < repetitions;
    return std::move(outcome_);
  }

 private:
  // Brings every candidate of `alive` up to `target` timed requests, a call per file and setting.
  void measure_up_to(const std::vector<std::size_t>& alive, std::size_t target) {
    std::map<std::filesystem::path, std::vector<std::size_t>> by_file;
    for (std::size_t i : alive) {
      // Counts rounds survived, so it rises even for a candidate that already has enough runs.
      ++outcome_.candidates[i].rounds;
      if (outcome_.candidates[i].timed.size() < target) by_file[candidates_[i].file].push_back(i);
    }
    for (const auto& [file, members] : by_file) {
      std::vector<BenchConfig> configs;
      std::size_t needed = 0;
      for (std::size_t i : members) {
        configs.push_back(candidates_[i].config);
        // A call has one repetition count, so the largest shortfall sets it: at target 4, members
        // with 1 and 2 runs both get 3 more, and the second ends at 5.
        needed = std::max(needed, target - outcome_.candidates[i].timed.size());
      }
      for (const BenchCall& call : bench_calls(file, configs, workload_, static_cast<std::uint32_t>(needed))) {
        std::vector<std::size_t> timed;
        // The call's indices point into `configs`, which is parallel to `members`; this turns them
        // back into candidate indices.
        for (std::size_t c : call.configs) timed.push_back(members[c]);
        if (!run_call(call, timed, needed)) return;
      }
    }
  }

  // One call; false when the budget does not allow it.
  bool run_call(const BenchCall& call, const std::vector<std::size_t>& members, std::size_t repetitions) {
    const double runs = static_cast<double>(members.size() * repetitions);
    const double start = now_();
    // Predicts the call's end from the mean seconds per run so far. After 30 s for 10 runs, a call
    // of 8 runs needs about 24 s; started at 40 s under a budget of 60 s it is refused. The first
    // call has no mean and only needs the budget not to be used up yet.
    if (start >= settings_.budget_s ||
        (outcome_.repetitions_timed > 0 &&
         start + outcome_.call_seconds / outcome_.repetitions_timed * runs > settings_.budget_s)) {
      outcome_.budget_exhausted = true;
      return false;
    }
    auto tests = run_(call.args);
    outcome_.call_seconds += now_() - start;
    outcome_.repetitions_timed += runs;
    for (std::size_t i : members) {
      BenchRuns& runs_of = outcome_.candidates[i];
      if (!tests) {
        // A failed call marks every configuration in it, as its error cannot be tied to one of
        // them.
        runs_of.error = tests.error();
        continue;
      }
      const auto figures = figures_of(candidates_[i].config, workload_, *tests);
      if (!figures) {
        runs_of.error = core::Error("llama-bench printed no test of this configuration");
        continue;
      }
      if (figures->generation.n_batch) runs_of.batch = figures->generation.n_batch;
      const std::vector<double>& gen = figures->generation.samples;
      for (std::size_t k = 0; k < gen.size() && k < repetitions; ++k) {
        // Pairs the k-th prompt sample with the k-th generation sample; a rate of 0 stands for a
        // missing one, and request_time decides whether a request can still be formed.
        const double prompt = figures->prompt && k < figures->prompt->samples.size() ? figures->prompt->samples[k] : 0.0;
        if (const auto request = request_time(workload_, prompt, gen[k])) runs_of.timed.push_back(*request);
      }
    }
    return true;
  }

  double median_total(std::size_t i) const {
    const auto median = median_request(outcome_.candidates[i].timed);
    return median ? median->total_ms : 0.0;
  }

  std::size_t contenders(const std::vector<std::size_t>& alive) const {
    // With no protected candidate set, the empty optional differs from every index and all are
    // counted.
    return static_cast<std::size_t>(
        std::count_if(alive.begin(), alive.end(), [&](std::size_t i) { return i != settings_.always_keep; }));
  }

  bool measured_in_full(const std::vector<std::size_t>& alive, std::size_t repetitions) const {
    return std::all_of(alive.begin(), alive.end(),
                       [&](std::size_t i) { return outcome_.candidates[i].timed.size() >= repetitions; });
  }

  // Whether the median of ranked[next] lies within the timed range of one of ranked[0..next).
  bool within_a_survivor(const std::vector<std::size_t>& ranked, std::size_t next) const {
    const double median = median_total(ranked[next]);
    // After a single run a range is one point, so only an exact tie counts; with runs from 90 to
    // 110 ms, a median of 105 does.
    return std::any_of(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(next), [&](std::size_t i) {
      const auto range = total_range(outcome_.candidates[i].timed);
      return range && median >= range->fastest_ms && median <= range->slowest_ms;
    });
  }

  // The faster half of the contenders by median request time (rounded up), and any contender
  // within a survivor's range, plus the protected one.
  std::vector<std::size_t> better_half(const std::vector<std::size_t>& alive) const {
    std::vector<std::size_t> ranked;
    bool keep = false;
    for (std::size_t i : alive) {
      if (i == settings_.always_keep) {
        keep = true;
      } else if (!outcome_.candidates[i].timed.empty()) {
        // A candidate without a timed request has no median to rank and drops out here.
        ranked.push_back(i);
      }
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [&](std::size_t a, std::size_t b) { return median_total(a) < median_total(b); });
    // A contender whose median lies within a survivor's timed range cannot be told apart from it
    // yet: cutting it would let one run's noise decide between the two.
    std::size_t kept = (ranked.size() + 1) / 2;
    while (kept < ranked.size() && within_a_survivor(ranked, kept)) ++kept;
    ranked.resize(kept);
    // Added after the cut, so the protected candidate takes no contender's place and stays however
    // slow it is.
    if (keep) ranked.push_back(*settings_.always_keep);
    // Back in index order, so ties in the next round's stable sort again fall to the lower index.
    std::sort(ranked.begin(), ranked.end());
    return ranked;
  }

  const std::vector<BenchCandidate>& candidates_;
  const Workload& workload_;
  const HalvingSettings& settings_;
  const RunBenchCall& run_;
  const std::function<double()>& now_;
  BenchHalvingOutcome outcome_;
};

}  // namespace

BenchHalvingOutcome bench_halving(const std::vector<BenchCandidate>& candidates, const Workload& workload,
                                  const HalvingSettings& settings, const RunBenchCall& run,
                                  const std::function<double()>& now, BenchHalvingOutcome start) {
  return BenchHalving(candidates, workload, settings, run, now, std::move(start)).run();
}

std::optional<TotalRange> total_range(const std::vector<RequestTime>& timed) {
  if (timed.empty()) return std::nullopt;
  const auto [fastest, slowest] = std::minmax_element(
      timed.begin(), timed.end(), [](const RequestTime& a, const RequestTime& b) { return a.total_ms < b.total_ms; });
  return TotalRange{.fastest_ms = fastest->total_ms, .slowest_ms = slowest->total_ms};
}

// Each field's median is taken on its own, so the result may match no single run, and its total
// need not follow from its rates.
std::optional<RequestTime> median_request(const std::vector<RequestTime>& timed) {
  if (timed.empty()) return std::nullopt;
  std::vector<double> prompt, gen, first, total;
  for (const RequestTime& r : timed) {
    prompt.push_back(r.prompt_tokens_per_sec);
    gen.push_back(r.gen_tokens_per_sec);
    first.push_back(r.time_to_first_token_ms);
    total.push_back(r.total_ms);
  }
  return RequestTime{.prompt_tokens_per_sec = core::median(prompt),
                     .gen_tokens_per_sec = core::median(gen),
                     .time_to_first_token_ms = core::median(first),
                     .total_ms = core::median(total)};
}

}  // namespace quenrith::optimizer
