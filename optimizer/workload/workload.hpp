// workload: the request a configuration is measured for, and what answering it takes.
//
// A request sends `prompt_tokens` tokens into a context already holding `depth` (a chat's
// history) and reads `gen_tokens` generated tokens. Its time is the time to the first token
// (the prompt processed at the prompt rate, at that depth) plus the generated tokens at the
// generation rate: that total is what a measurement ranks by. The default is the request a
// measurement timed before workloads could be named: a one-sentence prompt and 50 tokens. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quenrith::optimizer {

inline constexpr std::uint32_t kDefaultWorkloadPromptTokens = 16;
inline constexpr std::uint32_t kDefaultWorkloadGenTokens = 50;
// The bounds a request may have: at least one generated token, no part beyond 2^24 tokens.
inline constexpr std::uint32_t kMostWorkloadTokens = 1u << 24;

struct Workload {
  std::uint32_t prompt_tokens = kDefaultWorkloadPromptTokens;
  std::uint32_t gen_tokens = kDefaultWorkloadGenTokens;
  std::uint32_t depth = 0;

  // The context the request needs: depth, prompt and generated tokens.
  std::uint64_t context_tokens() const;
  bool operator==(const Workload&) const = default;
};

// The reason a workload cannot be measured ("gen_tokens must be at least 1", ...); absent when
// it can.
std::optional<std::string> workload_problem(const Workload& workload);

struct RequestTime {
  double prompt_tokens_per_sec = 0.0;
  double gen_tokens_per_sec = 0.0;
  double time_to_first_token_ms = 0.0;
  double total_ms = 0.0;
};

// The request's time at the given rates; absent for a rate that is not positive and finite. A
// prompt of no tokens takes no time whatever its rate.
std::optional<RequestTime> request_time(const Workload& workload, double prompt_tokens_per_sec,
                                        double gen_tokens_per_sec);

}  // namespace quenrith::optimizer
