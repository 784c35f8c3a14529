/*
 * Keeps one stop token per thread. A scope swaps its own token in and puts the earlier one back
 * when destroyed, so scopes must end in reverse order, on the thread that opened them.
 */
#include "platform/stop.hpp"

#include <string>
#include <utility>

namespace quenrith::platform {
namespace {

thread_local std::stop_token current_token;

}  // namespace

ScopedStopToken::ScopedStopToken(std::stop_token token) : previous_(std::exchange(current_token, std::move(token))) {}

ScopedStopToken::~ScopedStopToken() { current_token = std::move(previous_); }

std::stop_token current_stop_token() { return current_token; }

bool stop_requested() { return current_token.stop_requested(); }

std::unexpected<core::Error> interrupted() { return core::fail(std::string(kInterruptedMessage)); }

}  // namespace quenrith::platform
