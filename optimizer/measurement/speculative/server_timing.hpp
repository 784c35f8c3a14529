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
// Each row keeps the tokens of its first timed request and whether every request generated the
// same ones. With `with_margins`, the last server also generates once more, untimed, asking for
// each token's lead over the runner-up (llama_server.hpp), which says where greedy decoding was a
// near-tie.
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
  std::vector<double> margins;       // with_margins: each token's lead in nats, else empty

  // Accepted over drafted; absent where nothing was drafted.
  std::optional<double> acceptance() const;
};

// The prompt for `workload` from `text_tokens`: depth plus prompt tokens, cycling through the text.
std::vector<std::int32_t> workload_prompt(const std::vector<std::int32_t>& text_tokens, const Workload& workload);

core::Result<ServerTiming> time_through_server(const runtime::ServerSettings& settings, const std::string& text,
                                               const Workload& workload, std::uint32_t repetitions,
                                               bool with_margins = false);

}  // namespace quenrith::optimizer
