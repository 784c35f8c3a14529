// Judging a copy from the slices of the text read so far, and the figures of those slices
// combined into one.
//
// llama-perplexity scores a text in chunks; tokens inside a chunk move together, so the error it
// prints (over tokens) is too narrow for a verdict. The verdict is judged instead from the spread
// of the chunks' own means: a Student t interval at 95 % around their mean, its error no smaller
// than the tool's own, must clear the budget by kVerdictMargin of it. A copy near the edge then
// reads the whole text; a copy far from it, one or two slices. Once the whole text is read, the
// mean decides. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "optimizer/measurement/quality/perplexity_output.hpp"

namespace quenrith::optimizer {

// A verdict before the whole text is read must clear the budget by this share of it: a copy
// within 10 % of the budget reads on.
inline constexpr double kVerdictMargin = 0.1;

// One slice of the text scored for one copy: each chunk's own mean KL divergence, and the run's
// statistics over the slice.
struct SliceScore {
  std::vector<double> chunk_klds;
  KldStatistics statistics;
};

enum class KldVerdict { Within, Over, Undecided };

// The verdict on a copy whose chunks gave `chunk_klds`, the tool's own error on their mean being
// `tool_error`; `whole_text` when no slice is left to read (the mean decides then).
KldVerdict kld_verdict(std::span<const double> chunk_klds, double tool_error, double max_kld, bool whole_text);

// The verdict on the slices read so far.
KldVerdict slices_verdict(std::span<const SliceScore> slices, double max_kld, bool whole_text);

// The slices' figures as one: the mean KL divergence and the same-top share over every chunk
// (each chunk scores as many tokens), the error of the mean from the chunks' spread (no smaller
// than the tool's), the perplexity ratio as the slices' geometric mean; the median as the median
// of the slices' medians and the 99th percentile as the largest of theirs, since the tokens'
// figures are not kept. Absent without slices.
std::optional<KldStatistics> combine_slices(std::span<const SliceScore> slices);

// 97.5 % quantile of Student's t distribution with `degrees` degrees of freedom (at least 1).
double student_t_975(std::uint64_t degrees);

}  // namespace quenrith::optimizer
