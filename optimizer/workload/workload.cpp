/*
 * Decides whether a request is within bounds and how long it takes at given token rates. The two
 * are separate: request_time does not call workload_problem, and gives nothing only when a rate it
 * needs is unusable.
 */
#include "optimizer/workload/workload.hpp"

#include <cmath>

#include <fmt/format.h>

namespace quenrith::optimizer {
namespace {

// isfinite turns away NaN and infinity; the comparison turns away zero and negative rates.
bool usable(double rate) { return std::isfinite(rate) && rate > 0.0; }

}  // namespace

std::uint64_t Workload::context_tokens() const {
  // Widening the first term makes the whole sum 64-bit, so three large 32-bit parts cannot wrap.
  return static_cast<std::uint64_t>(depth) + prompt_tokens + gen_tokens;
}

std::optional<std::string> workload_problem(const Workload& workload) {
  if (workload.gen_tokens == 0) return "gen_tokens must be at least 1";
  for (const auto& [name, value] : {std::pair{"prompt_tokens", workload.prompt_tokens},
                                    std::pair{"gen_tokens", workload.gen_tokens}, std::pair{"depth", workload.depth}}) {
    if (value > kMostWorkloadTokens) return fmt::format("{} must be at most {}", name, kMostWorkloadTokens);
  }
  return std::nullopt;
}

std::optional<RequestTime> request_time(const Workload& workload, double prompt_tokens_per_sec,
                                        double gen_tokens_per_sec) {
  if (!usable(gen_tokens_per_sec) || (workload.prompt_tokens > 0 && !usable(prompt_tokens_per_sec))) {
    return std::nullopt;
  }
  RequestTime time;
  time.prompt_tokens_per_sec = prompt_tokens_per_sec;
  time.gen_tokens_per_sec = gen_tokens_per_sec;
  time.time_to_first_token_ms =
      workload.prompt_tokens == 0 ? 0.0 : workload.prompt_tokens / prompt_tokens_per_sec * 1000.0;
  // 1024 prompt tokens at 512 per second and 16 generated at 32 give 2000 + 500 = 2500 ms.
  time.total_ms = time.time_to_first_token_ms + workload.gen_tokens / gen_tokens_per_sec * 1000.0;
  return time;
}

}  // namespace quenrith::optimizer
