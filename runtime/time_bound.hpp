// The time bound of every child process an adapter starts.
//
// A benchmark tool that hangs (a chat client waiting for input, a stuck driver) must not hold a
// benchmark slot forever, so every adapter child runs under this bound; when it expires the
// child's whole process group is killed. The bound is generous by default and can be set
// through the environment (read at each call; safe from any thread that does not modify the
// environment concurrently).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quenrith::runtime {

// Seconds, a positive decimal number such as "900" or "0.5".
inline constexpr std::string_view kBenchTimeoutVariable = "QUENRITH_BENCH_TIMEOUT_S";
inline constexpr std::chrono::seconds kDefaultBenchTimeout{1800};

// The bound from the environment; unset, empty, unreadable or non-positive values give the
// default. At least one millisecond, at most about 31 years.
std::chrono::milliseconds benchmark_time_limit();

// "{tool} did not finish within {seconds} s and was stopped with its process group (...)": the
// reason of the failure that a run over the bound ends with.
std::string timed_out_reason(std::string_view tool, std::chrono::milliseconds limit);

}  // namespace quenrith::runtime
