// The stop request of the call running on a thread: how an embedding program asks a long call
// (an optimisation that runs tools for minutes) to end early.
//
// A caller that can be interrupted installs a `std::stop_token` for the duration of its call
// with `ScopedStopToken`; everything beneath it on that thread reads it with
// `current_stop_token()`, and code that hands work to other threads installs the same token
// there. The process runner (process.hpp) watches it while a child runs: once stop is
// requested, the running child's process group is killed and no further child is started.
//
// The token is per thread and per call, never global: stopping one call leaves every other
// call, on any thread, running. A thread without an installed token has one that is never
// stopped. Scopes nest; each restores the previous token when it ends.
#pragma once

#include <expected>
#include <stop_token>
#include <string_view>

#include "core/error.hpp"

namespace quenrith::platform {

// The message of the error that a call stopped this way ends with.
inline constexpr std::string_view kInterruptedMessage = "interrupted";

class ScopedStopToken {
 public:
  explicit ScopedStopToken(std::stop_token token);
  ~ScopedStopToken();
  ScopedStopToken(const ScopedStopToken&) = delete;
  ScopedStopToken& operator=(const ScopedStopToken&) = delete;

 private:
  std::stop_token previous_;
};

std::stop_token current_stop_token();

// Has the call on this thread been asked to stop?
bool stop_requested();

// The error a stopped call ends with ("interrupted"), for `return platform::interrupted();`.
std::unexpected<core::Error> interrupted();

}  // namespace quenrith::platform
