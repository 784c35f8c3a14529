#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/file_descriptor.hpp"
#include "platform/os_error.hpp"

extern char** environ;

namespace quenrith::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How often a run with a time limit looks whether the child has exited while its pipes stay
// open. Short enough that the grace period and the limit are kept closely.
constexpr std::chrono::milliseconds kExitCheckInterval{20};
// How long to wait for a child killed at its time limit to be gone.
constexpr std::chrono::milliseconds kReapAfterKill{1000};

std::unexpected<core::Error> os_failure(int error_number) { return core::fail(os_error(error_number)); }

using Fd = FileDescriptor;

struct PipeEnds {
  Fd read;
  Fd write;
};

// A close-on-exec pipe whose ends are never 0, 1 or 2: the child's dup2 onto its standard
// descriptors must make a copy, because copying a descriptor onto itself would keep the
// close-on-exec flag and the child would lose the stream.
core::Result<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_failure(errno);
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (Fd& end : ends) {
    if (end.get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return os_failure(errno);
    end = Fd(moved);
  }
  return PipeEnds{std::move(ends[0]), std::move(ends[1])};
}

// Fails with the operating system's text for a non-zero error number, as the posix_spawn
// family returns them.
core::Result<void> check(int error_number) {
  if (error_number != 0) return os_failure(error_number);
  return {};
}

// The file actions and attributes of one posix_spawn call. Initialising them can fail (for want
// of memory): `error()` then holds the error number, and only what was initialised is destroyed.
class SpawnSetup {
 public:
  SpawnSetup() {
    error_ = ::posix_spawn_file_actions_init(&actions_);
    actions_ready_ = error_ == 0;
    if (actions_ready_) {
      error_ = ::posix_spawnattr_init(&attributes_);
      attributes_ready_ = error_ == 0;
    }
  }
  ~SpawnSetup() {
    if (actions_ready_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ready_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int error() const { return error_; }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;

 private:
  int error_ = 0;
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
};

// Keeps SIGPIPE blocked on this thread while the child's input is written, and swallows a
// SIGPIPE raised by our own write so it never reaches the process (whose disposition belongs to
// the embedding program). Signal masks are per thread, so other threads are unaffected.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      const timespec no_wait{0, 0};
      while (::sigtimedwait(&sigpipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void note_raised() { raised_ = true; }

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// The set of child pipes still being served.
struct Streams {
  Fd input;
  std::string_view pending_input;
  Fd output;
  Fd error;
};

// Our copies of the pipe ends the child gets; closed as soon as the child has started, so that
// its exit is seen as the end of its output.
struct ChildEnds {
  Fd input;
  Fd output;
  Fd error;
};

int remaining_ms(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1'000'000));
}

// Has the child exited? Asks without reaping it: as long as the child is an unreaped zombie,
// its process id (and so its group id) cannot be reused, and killing the group stays safe.
bool child_has_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // not waitable at all: the final waitpid reports why
  }
  return info.si_pid != 0;
}

// Reads what is available from `fd` into `sink`; closes `fd` at end of file or on error.
void drain(Fd& fd, std::string& sink) {
  char buffer[65536];
  const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
  if (count > 0) {
    sink.append(buffer, static_cast<std::size_t>(count));
  } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
  }
}

// Writes the next part of the input; closes the pipe when done or when the child stopped
// reading. Returns the error number of a real write failure, else 0.
int feed(Streams& streams, SigpipeGuard& guard) {
  if (streams.pending_input.empty()) {
    streams.input.reset();
    return 0;
  }
  const ssize_t count = ::write(streams.input.get(), streams.pending_input.data(), streams.pending_input.size());
  if (count >= 0) {
    streams.pending_input.remove_prefix(static_cast<std::size_t>(count));
    if (streams.pending_input.empty()) streams.input.reset();
    return 0;
  }
  const int error_number = errno;
  if (error_number == EINTR || error_number == EAGAIN) return 0;
  streams.input.reset();
  if (error_number == EPIPE) {
    guard.note_raised();
    return 0;
  }
  return error_number;
}

enum class ServeEnd { Done, ChildExitedPipesOpen, TimeLimit };

// Serves the pipes until they are all closed, or with a time limit until the limit expires or
// the grace after the child's exit is over. Returns how it ended, or an error number.
std::expected<ServeEnd, int> serve(pid_t pid, Streams& streams, std::string& out, std::string& err,
                                   const Command& command, SigpipeGuard& guard) {
  const bool limited = command.time_limit.has_value();
  const Clock::time_point deadline = limited ? Clock::now() + *command.time_limit : Clock::time_point::max();
  bool exited = false;
  Clock::time_point grace_end = Clock::time_point::max();

  while (true) {
    const bool pipes_open = streams.input.open() || streams.output.open() || streams.error.open();
    if (!pipes_open && (!limited || exited)) return ServeEnd::Done;

    const Clock::time_point now = Clock::now();
    if (limited && !exited && child_has_exited(pid)) {
      exited = true;
      grace_end = now + command.exit_grace;
      continue;
    }
    if (limited && exited && now >= grace_end) return ServeEnd::ChildExitedPipesOpen;
    if (limited && !exited && now >= deadline) return ServeEnd::TimeLimit;

    pollfd fds[3];
    nfds_t count = 0;
    auto add = [&](const Fd& fd, short events) {
      if (fd.open()) fds[count++] = pollfd{fd.get(), events, 0};
    };
    add(streams.input, POLLOUT);
    add(streams.output, POLLIN);
    add(streams.error, POLLIN);

    int timeout = -1;
    if (limited) {
      timeout = remaining_ms(now, exited ? grace_end : deadline);
      timeout = std::min(timeout, static_cast<int>(kExitCheckInterval.count()));
    }
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == streams.input.get()) {
        if ((fds[i].revents & (POLLERR | POLLHUP)) != 0 && (fds[i].revents & POLLOUT) == 0) {
          streams.input.reset();  // the child closed its input: nothing more to write
        } else if (const int error_number = feed(streams, guard); error_number != 0) {
          return std::unexpected(error_number);
        }
      } else if (fds[i].fd == streams.output.get()) {
        drain(streams.output, out);
      } else if (fds[i].fd == streams.error.get()) {
        drain(streams.error, err);
      }
    }
  }
}

void kill_group(pid_t group) { ::kill(-group, SIGKILL); }

// Reaps the child; returns its wait status or an error number.
std::expected<int, int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

// Reaps a child that was just sent SIGKILL, waiting at most `limit`. A process stuck inside the
// kernel (a hung device driver, say) dies only when it leaves it; rather than hang the caller
// with it, such a child is left to become a zombie later.
void reap_killed(pid_t pid, std::chrono::milliseconds limit) {
  const Clock::time_point give_up = Clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid || (reaped < 0 && errno != EINTR)) return;
    if (Clock::now() >= give_up) return;
    ::poll(nullptr, 0, 10);
  }
}

// Connects the child's descriptor `target` to a new pipe: `parent_end` is the caller's side,
// `child_end` the side the child gets.
core::Result<void> connect_pipe(SpawnSetup& setup, int target, bool parent_writes, Fd& parent_end, Fd& child_end) {
  auto ends = make_pipe();
  if (!ends) return std::unexpected(ends.error());
  parent_end = std::move(parent_writes ? ends->write : ends->read);
  child_end = std::move(parent_writes ? ends->read : ends->write);
  return check(::posix_spawn_file_actions_adddup2(&setup.actions_, child_end.get(), target));
}

core::Result<void> set_non_blocking(const Fd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return os_failure(errno);
  return {};
}

// Arranges the child's standard streams as the command asks.
core::Result<void> plan_streams(const Command& command, SpawnSetup& setup, Streams& streams, ChildEnds& child) {
  switch (command.stdin_mode) {
    case Input::Empty: {
      auto added = check(::posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
      if (!added) return added;
      break;
    }
    case Input::Bytes:
      if (auto connected = connect_pipe(setup, STDIN_FILENO, true, streams.input, child.input); !connected) {
        return connected;
      }
      // Never block on a full pipe: the child may be waiting for us to read its output.
      if (auto set = set_non_blocking(streams.input); !set) return set;
      streams.pending_input = command.stdin_bytes;
      break;
    case Input::Inherit:
      break;
  }
  if (command.stdout_mode == Output::Capture) {
    if (auto connected = connect_pipe(setup, STDOUT_FILENO, false, streams.output, child.output); !connected) {
      return connected;
    }
  }
  if (command.stderr_mode == Output::Capture) {
    if (auto connected = connect_pipe(setup, STDERR_FILENO, false, streams.error, child.error); !connected) {
      return connected;
    }
  }
  return {};
}

// The child's signal defaults and, under a time limit, its own process group.
core::Result<void> set_attributes(const Command& command, SpawnSetup& setup) {
  // An embedding interpreter may ignore SIGPIPE; ignored signals survive exec, so restore the
  // default for the child as a shell would.
  short flags = POSIX_SPAWN_SETSIGDEF;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  if (auto set = check(::posix_spawnattr_setsigdefault(&setup.attributes_, &defaults)); !set) return set;
  if (command.time_limit) {
    // Its own group, so that the child and everything it started can be killed together.
    flags |= POSIX_SPAWN_SETPGROUP;
    if (auto set = check(::posix_spawnattr_setpgroup(&setup.attributes_, 0)); !set) return set;
  }
  return check(::posix_spawnattr_setflags(&setup.attributes_, flags));
}

core::Result<pid_t> spawn(const Command& command, const SpawnSetup& setup) {
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_error =
      ::posix_spawnp(&pid, command.program.c_str(), &setup.actions_, &setup.attributes_, argv.data(), environ);
  if (spawn_error != 0) return os_failure(spawn_error);
  return pid;
}

// Serves the running child's pipes, ends it at its time limit, and reaps it.
core::Result<ProcessResult> collect(pid_t pid, Streams& streams, const Command& command) {
  ProcessResult result;
  std::expected<ServeEnd, int> served;
  {
    SigpipeGuard guard;
    served = serve(pid, streams, result.stdout_bytes, result.stderr_bytes, command, guard);
    streams.input.reset();
  }
  streams.output.reset();
  streams.error.reset();

  if (served == ServeEnd::TimeLimit) {
    kill_group(pid);
    reap_killed(pid, kReapAfterKill);
    result.termination = Termination::TimedOut;
    return result;
  }
  // Whatever the group still holds after the child's exit and the grace is abandoned.
  if (command.time_limit && served != ServeEnd::Done) kill_group(pid);

  const auto status = reap(pid);
  if (!status) return os_failure(status.error());
  if (!served) return os_failure(served.error());

  if (WIFSIGNALED(*status)) {
    result.termination = Termination::Signaled;
    result.code = WTERMSIG(*status);
  } else {
    result.termination = Termination::Exited;
    result.code = WEXITSTATUS(*status);
  }
  return result;
}

std::unexpected<ProcessFailure> failed(ProcessStage stage, core::Error error) {
  return std::unexpected(ProcessFailure{stage, std::move(error)});
}

}  // namespace

core::Result<ProcessResult> run_process(const Command& command) {
  auto run = run_process_staged(command);
  if (!run) return core::fail(std::move(run.error().error));
  return std::move(*run);
}

std::expected<ProcessResult, ProcessFailure> run_process_staged(const Command& command) {
  SpawnSetup setup;
  if (setup.error() != 0) return failed(ProcessStage::Start, os_error(setup.error()));
  Streams streams;
  ChildEnds child;
  if (auto planned = plan_streams(command, setup, streams, child); !planned) {
    return failed(ProcessStage::Start, planned.error());
  }
  if (auto set = set_attributes(command, setup); !set) return failed(ProcessStage::Start, set.error());

  const auto pid = spawn(command, setup);
  child = ChildEnds{};
  if (!pid) return failed(ProcessStage::Start, pid.error());

  auto result = collect(*pid, streams, command);
  if (!result) return failed(ProcessStage::Run, result.error());
  return std::move(*result);
}

}  // namespace quenrith::platform
