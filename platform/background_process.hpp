// BackgroundProcess: a child that runs while its caller goes on (a server answering requests),
// started and ended through run_process (process.hpp), so it keeps every rule of that runner:
// an argument list, never a shell; its own process group; killed if this process dies.
//
// One thread of its own waits on the child, holding a stop token of its own; `stop` asks that
// token, so the runner ends the child as it ends any stopped call (with the command's
// `stop_grace`: SIGTERM first, the group killed after the grace). The caller's own stop token,
// where one is installed when the process starts, stops the child too: an interrupted caller
// leaves nothing running. The destructor stops a child still running and waits for it.
//
// `finished` tells whether the child ended by itself; `outcome` then holds what run_process
// returned (its exit status and what it printed, within the runner's bounded capture).
//
// Thread safety: one owner calls the members; the waiting thread shares only the outcome,
// behind a lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/error.hpp"
#include "platform/process.hpp"

namespace quenrith::platform {

class BackgroundProcess {
 public:
  // Starts `command`; the child's start failing shows up as `finished` with an error outcome.
  explicit BackgroundProcess(Command command);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Whether the child has ended (or could not start) without being asked to.
  bool finished() const;

  // What run_process returned, once `finished`; absent before.
  std::optional<core::Result<ProcessResult>> outcome() const;

  // Ends the child (as the command's stop_grace says) and waits until it is reaped. Idempotent.
  void stop();

 private:
  struct Shared {
    std::mutex lock;
    std::optional<core::Result<ProcessResult>> outcome;
    std::atomic<bool> finished{false};
  };
  std::shared_ptr<Shared> shared_;
  std::jthread waiter_;
  std::optional<std::stop_callback<std::function<void()>>> caller_stop_;
};

}  // namespace quenrith::platform
