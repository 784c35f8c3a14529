// server_timing: one configuration's request timed through llama-server, with or without
// drafting (runtime/llama_server.hpp).
//
// The prompt is the caller's text as the model's tokens (the context's depth and then the
// prompt's tokens, the text repeated where it is shorter), sent whole, and the request reads
// exactly the workload's generated tokens, greedily. Each of the `repetitions` timed requests has
// a server of its own, warmed up by the same prompt and one generated token: n-gram drafting
// learns from every token a server has seen, so a second request on the same server would find
// its own answer already seen and draft it perfectly, which no user's new request does. The
// figures are the timed requests' medians (two runs: their mean), with the range of their total
// times, as every other row has. A request's time is the server's own: its prompt time (the time
// to the first token; the depth is processed with the prompt, as a chat's first request does)
// plus its generation time. Acceptance is the drafted tokens the model kept over those drafted,
// over every timed request.
//
// Each row keeps the prompt, the tokens of its first timed request and whether every request
// generated the same ones. `choice_at` asks a server of its own, untimed, which two tokens were
// likeliest at a place of a row's generation: where two rows part, whether it was a near-tie.
//
// Errors: the server's (not started, not ready, exited, an odd reply), and "no tokens in the text".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "optimizer/workload/workload.hpp"
#include "runtime/llama_server.hpp"

namespace quenrith::optimizer {

struct ServerTiming {
  RequestTime median;
  double fastest_total_ms = 0.0;
  double slowest_total_ms = 0.0;
  std::uint32_t runs = 0;
  std::uint64_t drafted = 0;   // over every timed request
  std::uint64_t accepted = 0;
  std::vector<std::int32_t> tokens;  // the first timed request's
  bool same_tokens = true;           // every timed request generated `tokens`
  std::vector<std::int32_t> prompt;  // the request's prompt, as token ids

  // Accepted over drafted; absent where nothing was drafted.
  std::optional<double> acceptance() const;
};

// The prompt for `workload` from `text_tokens`: depth plus prompt tokens, cycling through the text.
std::vector<std::int32_t> workload_prompt(const std::vector<std::int32_t>& text_tokens, const Workload& workload);

core::Result<ServerTiming> time_through_server(const runtime::ServerSettings& settings, const std::string& text,
                                               const Workload& workload, std::uint32_t repetitions);

// The two likeliest tokens after `timing`'s prompt and its first `position` generated tokens, on
// a server started with `settings`; absent where the server reports none.
core::Result<std::optional<runtime::TokenChoice>> choice_at(const runtime::ServerSettings& settings,
                                                            const ServerTiming& timing, std::size_t position);

}  // namespace quenrith::optimizer
