// QualityScorer: how far quantised copies of one GGUF model stray from the model itself, over
// one text at one context and chunk count, with the figures kept between calls.
//
// The source runs once, on the first copy that needs scoring, writing its next-token
// distributions to a logits file under the cache (no more chunks than the free space holds);
// each copy then runs against them (perplexity_run.hpp). The logits file is removed when the
// scorer goes, whatever happened. Figures are kept in the cache under a key of the model's and
// the text's SHA-256, the context and the chunk count asked for, so that a later scorer on the
// same four costs nothing for the copies already scored; `keep()` writes them, unless fewer
// chunks than asked were scored for want of disk space. A copy whose kept figures lie outside
// their physical bounds (core/plausible_figures.hpp) is scored again, and every copy when the
// source's perplexity does. A copy run with a Q8_0 KV cache is scored and kept apart from the
// same copy with the default cache (as "Q4_K_M+q8_0 cache"). Not for concurrent use; blocks while llama-perplexity runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/edition.hpp"
#include "core/enums.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "core/records.hpp"
#include "optimizer/measurement/quality/perplexity_output.hpp"
#include "optimizer/measurement/quality/perplexity_run.hpp"

namespace quenrith::optimizer {

// Tokens of context of every chunk scored, at most the model's own.
inline constexpr std::uint32_t kDefaultQualityContext = 512;
// Chunks scored by default: 4096 tokens at the default context, of which 2048 are scored (the
// second half of every chunk), enough for a mean KL divergence whose error is a few percent,
// few enough to score a copy of a small model in seconds.
inline constexpr std::uint64_t kDefaultQualityChunks = 8;
// The largest text taken: the tool reads it, and this keeps an absurd file from being digested
// or cut into slices.
inline constexpr std::size_t kMaxQualityTextBytes = std::size_t{256} << 20;
// The text the package ships beside its helper scripts.
inline constexpr std::string_view kQualityTextName = "quality_text.txt";

struct ScoringSetup {
  std::filesystem::path text;
  std::uint32_t context = kDefaultQualityContext;
  std::optional<std::uint64_t> chunks = kDefaultQualityChunks;  // absent: all the text holds
  std::uint32_t threads = 1;
  bool use_cache = true;  // read and keep figures
};

// The caller's text, else the one the package ships. Errors: the shipped one missing, a text
// that cannot be opened or is larger than 256 MiB.
core::Result<std::filesystem::path> quality_text(const std::optional<std::filesystem::path>& given,
                                                 const core::Edition& edition);

// The caller's context, else the default, at most the model's own when it states one.
std::uint32_t quality_context(const core::ModelInfo& model, std::optional<std::uint32_t> given);

class QualityScorer {
 public:
  // Reads the figures kept for this model, text, context and chunk count (none when the model
  // or text cannot be digested, or `use_cache` is off).
  QualityScorer(const core::ModelInfo& model, ScoringSetup setup);
  ~QualityScorer();
  QualityScorer(const QualityScorer&) = delete;
  QualityScorer& operator=(const QualityScorer&) = delete;

  // Figures an earlier call kept for this copy, run with `cache` as its KV cache.
  std::optional<KldStatistics> kept(core::QuantizationStrategy quantization,
                                    KvCacheType cache = KvCacheType::F16) const;

  // Runs the source first when its logits are not written yet (once: a failed source run fails
  // every later copy with its error). Errors: those of the runs, no cache directory, no disk
  // space for a single chunk's logits.
  core::Result<KldStatistics> score(core::QuantizationStrategy quantization, const std::filesystem::path& copy,
                                    KvCacheType cache = KvCacheType::F16);

  // The source's run: run now when neither kept nor run yet.
  core::Result<BaseRun> base();
  bool has_base() const;

  // Fewer chunks than asked fit in the free space; nothing is kept then.
  std::optional<std::uint64_t> capped_at() const;

  // Writes the figures kept so far (see above). Errors: the file could not be written.
  core::Result<void> keep() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quenrith::optimizer
