// KeptTimings: the requests llama-bench timed, kept between calls, so that a measurement that was
// interrupted or ran out of budget leaves what it timed to the next call with the same request,
// which then times only what is missing.
//
// One file per machine and source model (their cache key), llama-bench build and workload in the
// cache folder: "timings-{SHA-256 of the four}.json". Inside, each configuration's runs under the
// identity of the file it ran (file_identity.hpp: a copy made again is timed again) and its
// settings (threads, GPU layers, flash attention, micro-batch, KV cache): the prompt and
// generation rate of every repetition, and the batch llama-bench ran with. Runs measured beside
// other work are not kept. What is read back is checked: rates outside their physical bounds, a
// repeated or malformed entry, or more runs than any measurement asks drop the entry, and a file
// too large or unreadable is as good as none. A decided answer kept in the cache forgets the
// runs: they serve resuming, not later measurements. Not for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "optimizer/measurement/timing/bench_halving.hpp"
#include "optimizer/workload/workload.hpp"

namespace quenrith::optimizer {

// The most runs kept for one configuration: no measurement asks for more repetitions.
inline constexpr std::size_t kMostKeptRuns = 100;

class KeptTimings {
 public:
  // Nothing kept, nothing read or written.
  KeptTimings() = default;
  // The runs kept under `measurement_key` (the machine's and source model's cache key), the
  // llama-bench build and the workload; with `use` false nothing is read or kept.
  KeptTimings(std::string_view measurement_key, std::string_view build, const Workload& workload, bool use);

  // The runs kept for the candidate; empty when none.
  BenchRuns earlier(const BenchCandidate& candidate) const;
  // How many runs `earlier` has handed out.
  std::size_t reused() const { return reused_; }

  // The candidate's runs as they stand now (replacing what was kept for it); its error is not
  // kept, so the next call tries it again.
  void record(const BenchCandidate& candidate, const BenchRuns& runs);

  // Writes the runs recorded. Errors: the cache's write failure.
  core::Result<void> keep() const;
  // Removes the file.
  void forget() const;

  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  std::optional<std::string> key_of(const BenchCandidate& candidate) const;
  void load();

  Workload workload_;
  std::optional<std::filesystem::path> file_;
  std::map<std::string, BenchRuns> runs_;
  mutable std::map<std::filesystem::path, std::optional<std::string>> identities_;
  mutable std::size_t reused_ = 0;
};

}  // namespace quenrith::optimizer
