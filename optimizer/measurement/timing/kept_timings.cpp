/*
 * Carries timed repetitions from one measurement to a later one through a JSON file in the cache
 * directory. The constructor picks the file from a hash of the measurement, build and workload and
 * loads it into `runs_`; earlier() reads that map, record() replaces entries in it, and nothing
 * reaches the disk until keep() writes the whole map. Without `file_` all of these do nothing, so
 * callers need no separate case for reuse being off. Loaded entries are checked again, and one
 * that fails is left out.
 */
#include "optimizer/measurement/timing/kept_timings.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "core/plausible_figures.hpp"
#include "optimizer/measurement/file_identity.hpp"
#include "optimizer/workload/llama_knobs.hpp"
#include "platform/sha256.hpp"
#include "platform/state_files.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;

// 4 x 1,048,576 = 4,194,304 bytes, the limit handed to the reader.
constexpr std::size_t kMaxTimingsBytes = 4 << 20;

// One repetition's rates; absent when a rate is outside its bounds or gives no request time.
std::optional<RequestTime> kept_request(const Workload& workload, const core::JsonValue& prompt,
                                        const core::JsonValue& gen) {
  if (!prompt.is_number() || !gen.is_number()) return std::nullopt;
  const double prompt_rate = prompt.get<double>();
  const double gen_rate = gen.get<double>();
  core::FigureCheck check;
  check(core::Figure::TokensPerSec, gen_rate);
  // The prompt rate is held to its bounds only when the workload has a prompt, since otherwise it
  // need not be a meaningful figure.
  if (workload.prompt_tokens > 0) check(core::Figure::TokensPerSec, prompt_rate);
  if (check.error()) return std::nullopt;
  return request_time(workload, prompt_rate, gen_rate);
}

// A configuration's kept runs; absent when anything in them is malformed or implausible.
std::optional<BenchRuns> kept_runs(const Workload& workload, const core::JsonValue& value) {
  if (!value.is_object()) return std::nullopt;
  const auto prompt = value.find("prompt_tokens_per_sec");
  const auto gen = value.find("gen_tokens_per_sec");
  // The two arrays are parallel, entry k of each being one repetition, so unequal lengths make the
  // pairing meaningless.
  if (prompt == value.end() || gen == value.end() || !prompt->is_array() || !gen->is_array() ||
      prompt->size() != gen->size() || gen->empty() || gen->size() > kMostKeptRuns) {
    return std::nullopt;
  }
  BenchRuns runs;
  for (std::size_t k = 0; k < gen->size(); ++k) {
    const auto request = kept_request(workload, (*prompt)[k], (*gen)[k]);
    // One bad repetition discards the configuration's whole entry, so a partial set never passes
    // for the runs that were kept.
    if (!request) return std::nullopt;
    runs.timed.push_back(*request);
  }
  if (const auto batch = value.find("batch"); batch != value.end()) {
    if (!batch->is_number_unsigned()) return std::nullopt;
    const auto size = batch->get<std::uint64_t>();
    core::FigureCheck check;
    // Checked on the 64-bit value, before the narrowing below: 4294967296 would become 0 in 32
    // bits.
    check(core::Figure::BatchSize, static_cast<double>(size));
    if (check.error()) return std::nullopt;
    runs.batch = static_cast<std::uint32_t>(size);
  }
  return runs;
}

}  // namespace

KeptTimings::KeptTimings(std::string_view measurement_key, std::string_view build, const Workload& workload, bool use)
    : workload_(workload) {
  if (!use) return;
  const auto directory = platform::cache_directory();
  if (!directory) return;
  // Another build or another prompt, generation or depth length gives another file name, so their
  // timings never mix.
  const auto key = platform::sha256_hex(fmt::format("{}\n{}\nprompt {} gen {} depth {}", measurement_key, build,
                                                    workload.prompt_tokens, workload.gen_tokens, workload.depth));
  if (!key) return;
  file_ = *directory / fmt::format("timings-{}.json", *key);
  load();
}

void KeptTimings::load() {
  const auto json = platform::read_kept_json(*file_, kMaxTimingsBytes);
  if (!json || !json->is_object()) return;
  const auto configurations = json->find("configurations");
  if (configurations == json->end() || !configurations->is_object()) return;
  for (const auto& [key, value] : configurations->items()) {
    // A rejected entry is skipped by itself; the other configurations still load.
    if (auto runs = kept_runs(workload_, value)) runs_[key] = std::move(*runs);
  }
}

std::optional<std::string> KeptTimings::key_of(const BenchCandidate& candidate) const {
  // The identity is looked up once per path and remembered, a failure included. A model file must
  // therefore be in its final state before its first lookup here.
  auto [found, inserted] = identities_.try_emplace(candidate.file);
  if (inserted) found->second = file_identity(candidate.file);
  if (!found->second) return std::nullopt;
  const LlamaKnobs& knobs = candidate.config.knobs;
  std::string key = fmt::format("{} threads {} gpu layers {} fa {} ub {} kv {}", *found->second,
                                candidate.config.threads, candidate.config.gpu_layers,
                                flash_attention_flag(knobs.flash_attention), knobs.micro_batch, to_text(knobs.kv_cache));
  // Runs across machines are another configuration's than the same settings on this one.
  if (!candidate.config.rpc.empty()) key += " rpc " + candidate.config.rpc;
  // Added only when a placement is set, so a trial with one never shares an entry with the same
  // settings at the default placement.
  if (knobs.placement) key += fmt::format(" ngl {} ts {}", knobs.placement->gpu_layers, knobs.placement->tensor_split);
  return key;
}

BenchRuns KeptTimings::earlier(const BenchCandidate& candidate) const {
  // With nothing loaded or recorded, the file need not be identified at all.
  if (!file_ || runs_.empty()) return {};
  const auto key = key_of(candidate);
  if (!key) return {};
  const auto found = runs_.find(*key);
  if (found == runs_.end()) return {};
  // Counts repetitions, not configurations: hits with 3 and 2 runs add 5.
  reused_ += found->second.timed.size();
  return found->second;
}

void KeptTimings::record(const BenchCandidate& candidate, const BenchRuns& runs) {
  if (!file_ || runs.timed.empty()) return;
  const auto key = key_of(candidate);
  if (!key) return;
  BenchRuns kept;
  // Cut to the first kMostKeptRuns because kept_runs refuses a longer entry outright on the next
  // load. Only the timings and the batch are carried over, and they replace the earlier entry, so
  // `runs` must include any earlier repetitions that are to be kept.
  kept.timed.assign(runs.timed.begin(),
                    runs.timed.begin() + static_cast<std::ptrdiff_t>(std::min(runs.timed.size(), kMostKeptRuns)));
  kept.batch = runs.batch;
  runs_[*key] = std::move(kept);
}

core::Result<void> KeptTimings::keep() const {
  if (!file_) return {};
  core::JsonValue configurations = core::JsonValue::object();
  // Covers loaded entries that were not recorded again, so they survive the rewrite. Only the
  // rates are stored; loading derives the request times from them again.
  for (const auto& [key, runs] : runs_) {
    core::JsonValue prompt = core::JsonValue::array();
    core::JsonValue gen = core::JsonValue::array();
    for (const RequestTime& request : runs.timed) {
      prompt.push_back(request.prompt_tokens_per_sec);
      gen.push_back(request.gen_tokens_per_sec);
    }
    core::JsonValue entry = core::JsonValue::object();
    entry["prompt_tokens_per_sec"] = std::move(prompt);
    entry["gen_tokens_per_sec"] = std::move(gen);
    if (runs.batch) entry["batch"] = *runs.batch;
    configurations[key] = std::move(entry);
  }
  core::JsonValue value = core::JsonValue::object();
  value["configurations"] = std::move(configurations);
  return platform::write_kept_json(*file_, value);
}

void KeptTimings::forget() const {
  if (!file_) return;
  std::error_code ignored;
  // A failed removal is ignored, and a file that does not exist is no error. `runs_` stays filled,
  // so a later keep() would write the file again.
  fs::remove(*file_, ignored);
}

}  // namespace quenrith::optimizer
