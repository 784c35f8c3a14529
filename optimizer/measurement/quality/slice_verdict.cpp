/*
 * Turns per-chunk KL divergences into a verdict against a budget, and several slices' statistics
 * into one set. slices_verdict() pools the chunks of the slices and their tool errors and hands
 * both to kld_verdict(), which builds the interval from spread_error() and student_t_975().
 * combine_slices() uses the same pooling and the same larger-of-two error, so the figures reported
 * agree with those judged. The helpers divide by the number of values or slices, so the public
 * functions turn empty input away first.
 */
#include "optimizer/measurement/quality/slice_verdict.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

namespace quenrith::optimizer {
namespace {

// `values` must not be empty, or this is 0 divided by 0.
double mean_of(std::span<const double> values) {
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// The standard error of the mean of `values` from their spread; 0 for fewer than two.
double spread_error(std::span<const double> values) {
  // The sum of squares is divided by n - 1, which would be zero for one value. For 0.29 and 0.31
  // the squares add up to 0.0002, and the root of 0.0002 / 1 / 2 gives 0.01.
  if (values.size() < 2) return 0.0;
  const double mean = mean_of(values);
  double squares = 0.0;
  for (double v : values) squares += (v - mean) * (v - mean);
  const double n = static_cast<double>(values.size());
  return std::sqrt(squares / (n - 1.0) / n);
}

// The error of a mean of equally weighted estimates.
double combined_error(std::span<const SliceScore> slices, const Estimate KldStatistics::*member) {
  // Errors add as squares: 0.003 and 0.004 over two slices give 0.005 / 2 = 0.0025. A slice
  // without an error adds nothing to the sum but still counts in the divisor.
  double squares = 0.0;
  for (const SliceScore& slice : slices) {
    const double e = (slice.statistics.*member).error.value_or(0.0);
    squares += e * e;
  }
  return std::sqrt(squares) / static_cast<double>(slices.size());
}

std::vector<double> all_chunks(std::span<const SliceScore> slices) {
  std::vector<double> chunks;
  for (const SliceScore& slice : slices) chunks.insert(chunks.end(), slice.chunk_klds.begin(), slice.chunk_klds.end());
  return chunks;
}

}  // namespace

double student_t_975(std::uint64_t degrees) {
  static constexpr std::array<double, 30> kTable{12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306, 2.262, 2.228,
                                                 2.201,  2.179, 2.160, 2.145, 2.131, 2.120, 2.110, 2.101, 2.093, 2.086,
                                                 2.080,  2.074, 2.069, 2.064, 2.060, 2.056, 2.052, 2.048, 2.045, 2.042};
  // Zero is read as one degree; `degrees - 1` would otherwise wrap round to a huge index. Above 30
  // degrees the normal distribution's 1.96 stands in.
  if (degrees == 0) return kTable[0];
  return degrees <= kTable.size() ? kTable[degrees - 1] : 1.96;
}

KldVerdict kld_verdict(std::span<const double> chunk_klds, double tool_error, double max_kld, bool whole_text) {
  if (chunk_klds.empty()) return KldVerdict::Undecided;
  const double mean = mean_of(chunk_klds);
  // No interval and no margin apply here, and a mean exactly on the budget is within it.
  if (whole_text) return mean <= max_kld ? KldVerdict::Within : KldVerdict::Over;
  // One chunk has no spread to judge by.
  if (chunk_klds.size() < 2) return KldVerdict::Undecided;
  const double error = std::max(spread_error(chunk_klds), tool_error);
  // Chunks of 0.28 and 0.33 have an error of 0.025, and one degree of freedom stretches it to a
  // reach of 0.318, wider than their mean of 0.305.
  const double reach = student_t_975(chunk_klds.size() - 1) * error;
  // For a budget of 0.05 the whole interval must lie at or below 0.045 to be within, or at or
  // above 0.055 to be over.
  if (mean + reach <= max_kld * (1.0 - kVerdictMargin)) return KldVerdict::Within;
  if (mean - reach >= max_kld * (1.0 + kVerdictMargin)) return KldVerdict::Over;
  return KldVerdict::Undecided;
}

KldVerdict slices_verdict(std::span<const SliceScore> slices, double max_kld, bool whole_text) {
  if (slices.empty()) return KldVerdict::Undecided;
  const std::vector<double> chunks = all_chunks(slices);
  return kld_verdict(chunks, combined_error(slices, &KldStatistics::mean_kld), max_kld, whole_text);
}

std::optional<KldStatistics> combine_slices(std::span<const SliceScore> slices) {
  if (slices.empty()) return std::nullopt;
  const double n = static_cast<double>(slices.size());
  const std::vector<double> chunks = all_chunks(slices);
  KldStatistics combined;
  // Slices may carry statistics without chunk figures. Their means are then averaged alike, and
  // the error below comes from the tool alone, since an empty spread is 0.
  if (chunks.empty()) {
    double sum = 0.0;
    for (const SliceScore& slice : slices) sum += slice.statistics.mean_kld.value;
    combined.mean_kld.value = sum / n;
  } else {
    combined.mean_kld.value = mean_of(chunks);
  }
  combined.mean_kld.error = std::max(spread_error(chunks), combined_error(slices, &KldStatistics::mean_kld));

  std::vector<double> medians;
  double same_top = 0.0;
  double log_ratio = 0.0;
  double ratio_relative_squares = 0.0;
  double log_copy = 0.0;
  double log_base = 0.0;
  bool perplexities = true;
  for (const SliceScore& slice : slices) {
    const KldStatistics& s = slice.statistics;
    medians.push_back(s.median_kld);
    combined.p99_kld = std::max(combined.p99_kld, s.p99_kld);
    same_top += s.same_top_percent.value;
    // Summing logarithms gives the geometric mean once divided by n and raised again. The floor
    // keeps the logarithm and the division below finite for a ratio of zero.
    log_ratio += std::log(std::max(s.ppl_ratio.value, 1e-12));
    const double relative = s.ppl_ratio.error.value_or(0.0) / std::max(s.ppl_ratio.value, 1e-12);
    ratio_relative_squares += relative * relative;
    if (s.copy_ppl && s.base_ppl && s.copy_ppl->value > 0 && s.base_ppl->value > 0) {
      log_copy += std::log(s.copy_ppl->value);
      log_base += std::log(s.base_ppl->value);
    } else {
      // One slice lacking either perplexity, or with one not above zero, leaves both out of the
      // result: a mean over some slices would not match the other figures.
      perplexities = false;
    }
  }
  std::sort(medians.begin(), medians.end());
  const std::size_t middle = medians.size() / 2;
  // An even count takes the mean of the two middle values, so 0.01 and 0.03 give 0.02.
  combined.median_kld = medians.size() % 2 == 1 ? medians[middle] : (medians[middle - 1] + medians[middle]) / 2.0;
  combined.same_top_percent.value = same_top / n;
  combined.same_top_percent.error = combined_error(slices, &KldStatistics::same_top_percent);
  combined.ppl_ratio.value = std::exp(log_ratio / n);
  // Relative errors are combined, then scaled back by the ratio. Ratios of 1.02 and 1.08, each
  // with an error of 0.001, give about 1.05 x 0.00135 / 2 = 0.0007.
  combined.ppl_ratio.error = combined.ppl_ratio.value * std::sqrt(ratio_relative_squares) / n;
  if (perplexities) {
    combined.copy_ppl = Estimate{std::exp(log_copy / n), std::nullopt};
    combined.base_ppl = Estimate{std::exp(log_base / n), std::nullopt};
  }
  return combined;
}

}  // namespace quenrith::optimizer
