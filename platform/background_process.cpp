/*
 * Runs run_process on a thread that co-owns the Shared block where the result is left. A stop by
 * the owner or by the caller's token reaches that thread's own token, installed there for the
 * runner to see.
 */
#include "platform/background_process.hpp"

#include <functional>
#include <utility>

#include "platform/stop.hpp"

namespace quenrith::platform {

BackgroundProcess::BackgroundProcess(Command command) : shared_(std::make_shared<Shared>()) {
  waiter_ = std::jthread([shared = shared_, command = std::move(command)](std::stop_token own) {
    const ScopedStopToken scope(own);
    auto result = run_process(command);
    // finished is set before outcome, but under this lock; outcome() locks after seeing finished,
    // so it cannot read in between.
    const std::lock_guard held(shared->lock);
    // A child ended because it was asked to has not finished by itself.
    if (!own.stop_requested()) shared->finished = true;
    shared->outcome = std::move(result);
  });
  const std::stop_token caller = current_stop_token();
  if (caller.stop_possible()) {
    caller_stop_.emplace(caller, std::function<void()>([source = waiter_.get_stop_source()]() mutable {
                           source.request_stop();
                         }));
  }
}

BackgroundProcess::~BackgroundProcess() { stop(); }

bool BackgroundProcess::finished() const { return shared_->finished.load(); }

std::optional<core::Result<ProcessResult>> BackgroundProcess::outcome() const {
  if (!finished()) return std::nullopt;
  const std::lock_guard held(shared_->lock);
  return shared_->outcome;
}

void BackgroundProcess::stop() {
  // Dropped before the join, so a later stop of the caller no longer reaches this thread.
  caller_stop_.reset();
  if (!waiter_.joinable()) return;
  waiter_.request_stop();
  waiter_.join();
}

}  // namespace quenrith::platform
