// SlicedScorer: how far quantised copies of one GGUF model stray from the model itself, scored
// slice by slice of one text (text_slices.hpp), so that a measurement reads only as much of the
// text as a copy's verdict needs (slice_verdict.hpp).
//
// The text is cut into slice files in a folder of the cache's own, removed with the scorer (and
// by the next scorer, when the process that made it was killed). The
// source runs once per slice, on the first copy that reads it, writing that slice's logits
// (llama-perplexity --kl-divergence-base, two chunks); each copy then runs against them. Every
// slice a copy read is kept in the cache under a key of the model file's identity (device, inode,
// size, modification time and the SHA-256 of its first mebibyte), the text's SHA-256, the context
// and the slice count, so that a later call on the same four, interrupted or not, reads
// only the slices still missing. Kept figures outside their physical bounds are read again. A
// copy run with a Q8_0 KV cache is kept apart ("Q4_K_M+q8_0 cache"). Not for concurrent use;
// blocks while llama-perplexity runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/enums.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "optimizer/measurement/quality/slice_verdict.hpp"
#include "optimizer/workload/llama_knobs.hpp"

namespace quenrith::optimizer {

struct SlicedSetup {
  std::filesystem::path text;
  std::uint32_t context = 512;
  std::uint32_t threads = 1;
  bool use_cache = true;  // read and keep figures
  std::vector<std::string> placement_args = {};  // perplexity_run.hpp
};

class SlicedScorer {
 public:
  SlicedScorer(const core::ModelInfo& model, SlicedSetup setup);
  ~SlicedScorer();
  SlicedScorer(const SlicedScorer&) = delete;
  SlicedScorer& operator=(const SlicedScorer&) = delete;

  // The slices the text is cut into (at least one).
  std::size_t slice_count() const;

  // The slices scored so far for this copy (kept from an earlier call or read now), by index.
  const std::map<std::size_t, SliceScore>& scored(core::QuantizationStrategy q, KvCacheType cache) const;
  // How many of this copy's slices came from an earlier call.
  std::size_t kept_count(core::QuantizationStrategy q, KvCacheType cache) const;

  // Scores slice `slice` of the copy: the source's run over the slice first, when its logits are
  // not written yet. Errors: the runs' (the source's is kept and repeated for every later copy of
  // that slice), no cache directory, no disk space for the logits, the text unreadable.
  core::Result<SliceScore> score(core::QuantizationStrategy q, const std::filesystem::path& copy, KvCacheType cache,
                                 std::size_t slice);

  // Writes the figures kept so far. Errors: the cache's write failure, or no place to keep them.
  core::Result<void> keep() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quenrith::optimizer
