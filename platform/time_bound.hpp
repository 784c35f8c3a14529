// The time bounds of the child processes this system starts.
//
// A benchmark tool that hangs (a chat client waiting for input, a stuck driver) must not hold a
// benchmark slot forever, so every adapter child runs under the benchmark bound; a 50-token run
// that takes minutes has failed anyway. Re-quantisation and model conversion legitimately take
// much longer on large models, so they run under a separate, longer tool bound. When a bound
// expires the child's whole process group is killed. Both can be set through the environment
// (read at each call; safe from any thread that does not modify the environment concurrently).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quenrith::platform {

// Seconds, a positive decimal number such as "900" or "0.5".
inline constexpr std::string_view kBenchTimeoutVariable = "QUENRITH_BENCH_TIMEOUT_S";
inline constexpr std::chrono::seconds kDefaultBenchTimeout{300};

// The bound of one re-quantisation or conversion run.
inline constexpr std::string_view kToolTimeoutVariable = "QUENRITH_TOOL_TIMEOUT_S";
inline constexpr std::chrono::seconds kDefaultToolTimeout{3600};

// How long a server (llama-server) may take to load its model and answer that it is ready.
inline constexpr std::string_view kServerReadyVariable = "QUENRITH_SERVER_READY_S";
inline constexpr std::chrono::seconds kDefaultServerReady{60};

// The bounds from the environment; unset, empty, unreadable or non-positive values give the
// default. At least one millisecond, at most about 31 years.
std::chrono::milliseconds benchmark_time_limit();
std::chrono::milliseconds tool_time_limit();
std::chrono::milliseconds server_ready_limit();

// "{tool} did not finish within {seconds} s and was stopped with its process group ({variable}
// sets the limit)": the reason of the failure that a run over a bound ends with.
std::string timed_out_reason(std::string_view tool, std::chrono::milliseconds limit,
                             std::string_view variable = kBenchTimeoutVariable);

}  // namespace quenrith::platform
