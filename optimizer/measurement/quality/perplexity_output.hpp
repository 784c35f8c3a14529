// What llama-perplexity prints, read defensively: the source's perplexity from the run that
// writes its logits (--kl-divergence-base), and a copy's statistics from the run that compares
// the copy with them (--kl-divergence).
//
// A statistics line is "{name}: {value}" or "{name}: {value} ± {error}", the name's words
// separated by any run of spaces ("Mean    KLD", "99.0%   KLD", "Same top p"), the value
// possibly followed by "%". Builds differ in small ways: some print a percentile line twice
// (the first counts), an error term can read "-nan" or "nan" (the error is then absent), and
// nothing at all is printed when fewer than 100 tokens were scored. Pure functions; safe from
// any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quenrith::optimizer {

// A figure with its standard error, when the tool gave a finite one.
struct Estimate {
  double value = 0.0;
  std::optional<double> error;
};

struct KldStatistics {
  Estimate mean_kld;          // mean KL divergence of the copy's next-token distributions
  double median_kld = 0.0;
  double p99_kld = 0.0;       // 99th percentile
  Estimate same_top_percent;  // how often both pick the same most likely token, in percent
  Estimate ppl_ratio;         // the copy's perplexity over the source's
  std::optional<Estimate> copy_ppl;
  std::optional<Estimate> base_ppl;
};

// Errors: "llama-perplexity printed no KL divergence statistics ({missing} missing); it prints
// none when fewer than 100 tokens were scored".
core::Result<KldStatistics> parse_kld_statistics(std::string_view output);

// Each chunk's own mean KL divergence, from the running means the comparison prints after every
// chunk ("   3      10.1234 ±   0.5000      0.00120 ±    0.00040      0.01500 ±    0.00100 ...":
// the fourth figure): chunk k's is k times the k-th running mean less k-1 times the one before.
// Errors: no chunk lines, or chunks not numbered 1, 2, 3, ... in order.
core::Result<std::vector<double>> parse_chunk_klds(std::string_view output);

// The "Final estimate: PPL = {value} +/- {error}" line of a perplexity run. Errors: "llama-perplexity
// printed no final perplexity estimate".
core::Result<Estimate> parse_final_perplexity(std::string_view output);

}  // namespace quenrith::optimizer
