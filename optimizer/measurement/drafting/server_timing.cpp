/*
 * Sends one workload's request to freshly started servers and reduces the completions to medians,
 * extremes and drafting totals. time_through_server builds its prompt through workload_prompt, and
 * the ServerTiming it returns carries the prompt and tokens that choice_at later replays up to a
 * given place. The first server error ends either call, and figures gathered so far are dropped.
 */
#include "optimizer/measurement/drafting/server_timing.hpp"

#include <algorithm>

#include "core/median.hpp"

namespace quenrith::optimizer {

std::optional<double> ServerTiming::acceptance() const {
  // Guards the division: 0 over 0 would give NaN, not a ratio.
  if (drafted == 0) return std::nullopt;
  return static_cast<double>(accepted) / static_cast<double>(drafted);
}

std::vector<std::int32_t> workload_prompt(const std::vector<std::int32_t>& text_tokens, const Workload& workload) {
  // Widened to 64 bits before adding, so a large depth plus prompt cannot wrap around.
  const std::uint64_t wanted = std::uint64_t{workload.depth} + workload.prompt_tokens;
  std::vector<std::int32_t> prompt;
  // An empty text would make the modulo below divide by zero.
  if (text_tokens.empty()) return prompt;
  prompt.reserve(wanted);
  // Three tokens a b c and eight wanted give a b c a b c a b.
  for (std::uint64_t i = 0; i < wanted; ++i) prompt.push_back(text_tokens[i % text_tokens.size()]);
  return prompt;
}

core::Result<ServerTiming> time_through_server(const runtime::ServerSettings& settings, const std::string& text,
                                               const Workload& workload, std::uint32_t repetitions) {
  ServerTiming timing;
  std::vector<std::int32_t> prompt;
  std::vector<double> prompt_rates, gen_rates, first_token_ms, totals;
  // At least one run, even for zero repetitions, since the minimum and maximum below are
  // dereferenced.
  const std::uint32_t runs = std::max<std::uint32_t>(repetitions, 1);
  for (std::uint32_t run = 0; run < runs; ++run) {
    auto server = runtime::LlamaServer::start(settings);
    if (!server) return core::fail(server.error());
    // Tokenized by the first server only; later runs send the same ids.
    if (prompt.empty()) {
      auto text_tokens = (*server)->tokenize(text);
      if (!text_tokens) return core::fail(text_tokens.error());
      if (text_tokens->empty()) return core::fail("no tokens in the text");
      prompt = workload_prompt(*text_tokens, workload);
    }
    if (auto warm_up = (*server)->complete(prompt, 1); !warm_up) return core::fail(warm_up.error());
    auto completion = (*server)->complete(prompt, workload.gen_tokens);
    if (!completion) return core::fail(completion.error());
    prompt_rates.push_back(completion->prompt_tokens_per_sec());
    gen_rates.push_back(completion->gen_tokens_per_sec());
    first_token_ms.push_back(completion->prompt_ms);
    totals.push_back(completion->prompt_ms + completion->predicted_ms);
    // Summed, not averaged per run: 5 of 10 and 10 of 40 give 15 of 50, or 0.3.
    timing.drafted += completion->draft_n;
    timing.accepted += completion->draft_accepted;
    if (run == 0) {
      timing.tokens = std::move(completion->tokens);
    } else if (completion->tokens != timing.tokens) {
      timing.same_tokens = false;
    }
  }
  // Moved only after the loop, as every run sends it.
  timing.prompt = std::move(prompt);
  timing.runs = static_cast<std::uint32_t>(totals.size());
  // Each median is taken on its own, so the total need not equal the sum of the other parts.
  timing.median = RequestTime{.prompt_tokens_per_sec = core::median(prompt_rates),
                              .gen_tokens_per_sec = core::median(gen_rates),
                              .time_to_first_token_ms = core::median(first_token_ms),
                              .total_ms = core::median(totals)};
  timing.fastest_total_ms = *std::min_element(totals.begin(), totals.end());
  timing.slowest_total_ms = *std::max_element(totals.begin(), totals.end());
  return timing;
}

core::Result<std::optional<runtime::TokenChoice>> choice_at(const runtime::ServerSettings& settings,
                                                            const ServerTiming& timing, std::size_t position) {
  auto server = runtime::LlamaServer::start(settings);
  if (!server) return core::fail(server.error());
  std::vector<std::int32_t> prompt = timing.prompt;
  // Clamped so the range stays inside the tokens. Position 40 appends tokens 0 to 39, and the
  // server then chooses the one at index 40.
  const std::size_t generated = std::min(position, timing.tokens.size());
  prompt.insert(prompt.end(), timing.tokens.begin(), timing.tokens.begin() + static_cast<std::ptrdiff_t>(generated));
  return (*server)->next_choice(prompt);
}

}  // namespace quenrith::optimizer
