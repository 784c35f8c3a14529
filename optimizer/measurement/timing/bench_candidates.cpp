/*
 * Decides what llama-bench is asked to time, without running anything itself. Predicted request
 * times and the files ready to run narrow the configurations to candidates at default knobs; a
 * finished halving's outcome is then ranked, and a leader is expanded into trials of the other
 * knob settings. Candidates, configuration indices and the protected index refer to each other by
 * position, so the lists must keep their order.
 */
#include "optimizer/measurement/timing/bench_candidates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/kv_cache.hpp"
#include "core/text_format.hpp"

namespace quenrith::optimizer {
namespace {

std::string short_text(const core::RuntimeConfig& config) {
  return fmt::format("{} on {} thread{}{}", core::to_text(config.quantization), config.threads,
                     config.threads == 1 ? "" : "s",
                     config.gpu_layers > 0 ? fmt::format(", {} GPU layers", config.gpu_layers) : std::string());
}

}  // namespace

std::optional<double> predict_request_ms(const PredictionInputs& inputs, const core::RuntimeConfig& config,
                                         const Workload& workload) {
  // Checked before the narrowing cast below, which would otherwise wrap a huge request to a small
  // context.
  if (workload.context_tokens() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // Generation reads the cells the request fills, not a full default context.
  PredictionInputs request_inputs = inputs;
  request_inputs.context_length = std::max<std::uint32_t>(static_cast<std::uint32_t>(workload.context_tokens()), 1);
  const auto decoding = predict_config(request_inputs, config).tokens_per_sec;
  // Written as !(x > 0) so that NaN is refused along with zero and negative rates, ahead of the
  // division.
  if (!decoding || !(*decoding > 0.0)) return std::nullopt;
  double prompt_ms = 0.0;
  // A request without a prompt skips this, so a missing prompt prediction does not cost it its
  // result.
  if (workload.prompt_tokens > 0) {
    request_inputs.prompt_tokens = static_cast<std::uint32_t>(workload.prompt_tokens);
    const auto prompt = predict_prompt_with(request_inputs, config.runtime, config.quantization, config.gpu_layers,
                                            config.threads);
    if (!prompt.time_to_first_token_ms) return std::nullopt;
    prompt_ms = *prompt.time_to_first_token_ms;
  }
  // At 20 tokens/s, 32 generated tokens add 32 * 1000 / 20 = 1600 ms to the prompt's time.
  return prompt_ms + static_cast<double>(workload.gen_tokens) * 1000.0 / *decoding;
}

// Takes each configuration through the tests in order: a file to run, thread count, prediction,
// duplicate. With predictions of 100, 180 and 360 ms the bar is 200 ms, so 180 stays and 360 is
// noted as left out.
BenchCandidates configuration_candidates(const std::vector<core::RuntimeConfig>& configs,
                                         std::optional<std::size_t> baseline, const RunFiles& files,
                                         std::uint32_t usable_cpus,
                                         const std::vector<std::optional<double>>& predicted_ms) {
  // The fastest prediction among what can run: a copy that could not be made sets no bar.
  std::optional<double> fastest;
  for (std::size_t i = 0; i < configs.size() && i < predicted_ms.size(); ++i) {
    const auto& p = predicted_ms[i];
    if (p && files.files.contains(configs[i].quantization) && (!fastest || *p < *fastest)) fastest = *p;
  }
  BenchCandidates out;
  std::vector<std::string> oversubscribed, hopeless;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const auto file = files.files.find(configs[i].quantization);
    // Skipped without a note, and this holds for the default too; protected_candidate then stays
    // unset.
    if (file == files.files.end()) continue;
    const bool is_default = baseline && i == *baseline;
    // NaN without a prediction: never above the bound.
    const double predicted = i < predicted_ms.size() && predicted_ms[i] ? *predicted_ms[i] : std::nan("");
    if (!is_default && usable_cpus > 0 && configs[i].threads > usable_cpus) {
      oversubscribed.push_back(short_text(configs[i]));
      continue;
    }
    if (!is_default && fastest && predicted > kHopelessPrediction * *fastest) {
      hopeless.push_back(fmt::format("{} ({} ms)", short_text(configs[i]), core::format_fixed(predicted, 0)));
      continue;
    }
    // The batch size is not carried over, which is what makes configurations differing only in it
    // equal below.
    const BenchConfig config{configs[i].threads, configs[i].gpu_layers, LlamaKnobs{}};
    const auto same = std::find_if(out.candidates.begin(), out.candidates.end(), [&](const BenchCandidate& c) {
      return c.file == file->second && c.config.threads == config.threads && c.config.gpu_layers == config.gpu_layers;
    });
    if (same != out.candidates.end()) {
      // The earlier twin keeps its place and its config_of entry; the default only passes its
      // protection to it.
      if (is_default) out.protected_candidate = static_cast<std::size_t>(same - out.candidates.begin());
      continue;
    }
    if (is_default) out.protected_candidate = out.candidates.size();
    out.candidates.push_back({file->second, config});
    out.config_of.push_back(i);
  }
  if (!oversubscribed.empty()) {
    out.not_timed.push_back(fmt::format("not timed, more threads than the {} CPUs this process may use: {}", usable_cpus,
                                        fmt::join(oversubscribed, ", ")));
  }
  if (!hopeless.empty()) {
    out.not_timed.push_back(fmt::format("not timed, a request predicted at more than {} times the fastest "
                                        "prediction's {} ms: {}",
                                        core::format_fixed(kHopelessPrediction, 0), core::format_fixed(*fastest, 0),
                                        fmt::join(hopeless, ", ")));
  }
  return out;
}

// Compares the cache bytes one generated token reads with the weights' bytes. At 36 KiB a cell,
// 1040 cells read about 38 MB, well over a tenth of 56 MB of weights; 66 cells read about 2.4 MB
// and fall short.
bool q8_cache_may_matter(const PredictionInputs& inputs, const core::RuntimeConfig& config, const Workload& workload) {
  const core::ModelIR& ir = inputs.model.ir;
  const std::uint64_t cells = workload.context_tokens();
  if (!ir.param_count || cells == 0 || cells > std::numeric_limits<std::uint32_t>::max()) return false;
  // The cells a token reads, not the padded allocation: a windowed layer's no more than its window.
  const auto size = core::kv_cache_size(ir, static_cast<std::uint32_t>(cells), core::kF16CacheElementBytes,
                                        core::kDefaultMicroBatch);
  if (!size) return false;
  const double filled = static_cast<double>(cells);
  double read = 0.0;
  // Allocated bytes over allocated cells give the cost of one cell, scaled to the cells in use;
  // the test for zero avoids dividing by it.
  if (size->full_cells > 0) read += size->full_bytes / static_cast<double>(size->full_cells) * filled;
  if (size->window_cells > 0) {
    read += size->window_bytes / static_cast<double>(size->window_cells) *
            std::min(filled, static_cast<double>(size->window_cells));
  }
  const double weights = weight_bytes(*ir.param_count, config.quantization);
  return weights > 0.0 && read >= kCacheShareWorthQ8 * weights;
}

// A 1024-token prompt gives 2 micro-batches times 2 flash settings, 4 in all; a 128-token one
// gives 2.
std::vector<LlamaKnobs> knob_variants(const Workload& workload, bool q8_cache) {
  std::vector<std::uint32_t> micro_batches{kDefaultLlamaMicroBatch};
  if (workload.prompt_tokens > 128) micro_batches.push_back(128);
  std::vector<LlamaKnobs> variants;
  for (const std::uint32_t ub : micro_batches) {
    for (const std::optional<bool> flash : {std::optional<bool>(), std::optional<bool>(false)}) {
      variants.push_back(LlamaKnobs{.flash_attention = flash, .micro_batch = ub});
    }
  }
  // Added once instead of crossed with the other knobs, so it adds one setting and does not double
  // them.
  if (q8_cache) {
    variants.push_back(
        LlamaKnobs{.flash_attention = std::nullopt, .micro_batch = kDefaultLlamaMicroBatch, .kv_cache = KvCacheType::Q8_0});
  }
  return variants;
}

std::vector<std::size_t> leaders(const BenchHalvingOutcome& outcome, std::size_t count) {
  std::vector<std::size_t> full;
  for (std::size_t i = 0; i < outcome.candidates.size(); ++i) {
    const BenchRuns& runs = outcome.candidates[i];
    // Requiring a timed request also guarantees that the medians dereferenced in the sort below
    // exist.
    if (!runs.error && !runs.cut_early && !runs.timed.empty()) full.push_back(i);
  }
  std::stable_sort(full.begin(), full.end(), [&](std::size_t a, std::size_t b) {
    return median_request(outcome.candidates[a].timed)->total_ms < median_request(outcome.candidates[b].timed)->total_ms;
  });
  if (full.size() > count) full.resize(count);
  return full;
}

// Copies the leader's file, threads and GPU layers and changes the knobs alone; the setting the
// leader already has is left out.
std::vector<BenchCandidate> knob_trials(const BenchCandidate& leader, const Workload& workload, bool q8_cache) {
  std::vector<BenchCandidate> trials;
  for (const LlamaKnobs& knobs : knob_variants(workload, q8_cache)) {
    if (knobs == leader.config.knobs) continue;
    BenchCandidate trial = leader;
    trial.config.knobs = knobs;
    trials.push_back(std::move(trial));
  }
  return trials;
}

}  // namespace quenrith::optimizer
