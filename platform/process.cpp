#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/file_descriptor.hpp"
#include "platform/os_error.hpp"
#include "platform/stop.hpp"

extern char** environ;

namespace quenrith::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How often a run with a time limit looks whether the child has exited while its pipes stay
// open. Short enough that the grace period and the limit are kept closely.
constexpr std::chrono::milliseconds kExitCheckInterval{20};
// How long to wait for a child killed at its time limit to be gone.
constexpr std::chrono::milliseconds kReapAfterKill{1000};
// How often a call that can be stopped looks whether it has been.
constexpr std::chrono::milliseconds kStopCheckInterval{100};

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

// One captured stream, kept within kCaptureHeadBytes + kCaptureTailBytes: the start as it
// came, then a window over the latest bytes that slides as more arrive.
class BoundedCapture {
 public:
  void append(const char* data, std::size_t size) {
    if (head_.size() < kCaptureHeadBytes) {
      const std::size_t taken = std::min(size, kCaptureHeadBytes - head_.size());
      head_.append(data, taken);
      data += taken;
      size -= taken;
    }
    if (size == 0) return;
    tail_.append(data, size);
    // Trimming only at twice the bound keeps the copying linear in what the child prints.
    if (tail_.size() >= 2 * kCaptureTailBytes) trim();
  }

  // The kept bytes; `omitted` receives how many were discarded between the start and the end.
  std::string finish(std::uint64_t& omitted) {
    trim();
    omitted = omitted_;
    std::string kept = std::move(head_);
    kept += tail_;
    return kept;
  }

 private:
  void trim() {
    if (tail_.size() <= kCaptureTailBytes) return;
    const std::size_t excess = tail_.size() - kCaptureTailBytes;
    tail_.erase(0, excess);
    omitted_ += excess;
  }

  std::string head_;
  std::string tail_;
  std::uint64_t omitted_ = 0;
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
void drain(Fd& fd, BoundedCapture& sink) {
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

enum class ServeEnd { Done, ChildExitedPipesOpen, TimeLimit, Stopped };

// A poll timeout no longer than `bound`; -1 waits without end.
int at_most(int timeout, std::chrono::milliseconds bound) {
  const int limit = static_cast<int>(bound.count());
  return timeout < 0 ? limit : std::min(timeout, limit);
}

// Serves the pipes until they are all closed, or with a time limit until the limit expires or
// the grace after the child's exit is over, or until the call is asked to stop. Returns how it
// ended, or an error number.
std::expected<ServeEnd, int> serve(pid_t pid, Streams& streams, BoundedCapture& out, BoundedCapture& err,
                                   const Command& command, SigpipeGuard& guard) {
  const bool limited = command.time_limit.has_value();
  const std::stop_token stop = current_stop_token();
  const bool stoppable = stop.stop_possible();
  const Clock::time_point deadline = limited ? Clock::now() + *command.time_limit : Clock::time_point::max();
  bool exited = false;
  Clock::time_point grace_end = Clock::time_point::max();

  while (true) {
    if (stoppable && stop.stop_requested()) return ServeEnd::Stopped;
    const bool pipes_open = streams.input.open() || streams.output.open() || streams.error.open();
    // A call that can be stopped must not sit in a blocking wait for a child whose pipes are
    // closed: it watches for the exit itself.
    const bool watch_exit = limited || (stoppable && !pipes_open);
    if (!pipes_open && (exited || !watch_exit)) return ServeEnd::Done;

    const Clock::time_point now = Clock::now();
    if (watch_exit && !exited && child_has_exited(pid)) {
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
    if (limited) timeout = remaining_ms(now, exited ? grace_end : deadline);
    if (watch_exit) timeout = at_most(timeout, kExitCheckInterval);
    if (stoppable) timeout = at_most(timeout, kStopCheckInterval);
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
      // A signal for the embedding program: its handler decides whether to stop this call,
      // which the next round sees.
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

// Asks the child to end and gives it `grace` to do so; the caller kills the group afterwards
// either way, for whatever the child left running.
void ask_to_end(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(pid, SIGTERM);
  const Clock::time_point give_up = Clock::now() + grace;
  while (!child_has_exited(pid) && Clock::now() < give_up) ::poll(nullptr, 0, 10);
}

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

core::Result<void> set_non_blocking(const Fd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return os_failure(errno);
  return {};
}

// Connects a child's standard stream to a new pipe: `parent_end` is the caller's side,
// `child_end` the side the child gets.
core::Result<void> connect_pipe(bool parent_writes, Fd& parent_end, Fd& child_end) {
  auto ends = make_pipe();
  if (!ends) return core::fail(ends.error());
  parent_end = std::move(parent_writes ? ends->write : ends->read);
  child_end = std::move(parent_writes ? ends->read : ends->write);
  return {};
}

// Arranges the child's standard streams as the command asks. A ChildEnds member left closed
// means the child inherits that stream.
core::Result<void> plan_streams(const Command& command, Streams& streams, ChildEnds& child) {
  switch (command.stdin_mode) {
    case Input::Empty: {
      Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!null.open()) return os_failure(errno);
      // Above the standard descriptors, for the same reason as make_pipe's ends.
      if (null.get() <= STDERR_FILENO) {
        const int moved = ::fcntl(null.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return os_failure(errno);
        null = Fd(moved);
      }
      child.input = std::move(null);
      break;
    }
    case Input::Bytes:
      if (auto connected = connect_pipe(true, streams.input, child.input); !connected) return connected;
      // Never block on a full pipe: the child may be waiting for us to read its output.
      if (auto set = set_non_blocking(streams.input); !set) return set;
      streams.pending_input = command.stdin_bytes;
      break;
    case Input::Inherit:
      break;
  }
  if (command.stdout_mode == Output::Capture) {
    if (auto connected = connect_pipe(false, streams.output, child.output); !connected) return connected;
  }
  if (command.stderr_mode == Output::Capture) {
    if (auto connected = connect_pipe(false, streams.error, child.error); !connected) return connected;
  }
  return {};
}

// Everything the child needs between fork and exec, prepared beforehand: in a process with
// other threads the child may only make async-signal-safe calls, so nothing is allocated there.
struct ExecPlan {
  std::vector<std::string> candidates;  // the program's possible locations, in search order
  std::vector<char*> argv;
  char** envp = nullptr;
  pid_t parent = 0;
  sigset_t mask{};  // the calling thread's signal mask, which the child starts with
};

// Where the program may be, as execvp would look: a name with a slash is used as it is, a bare
// name is tried in each PATH entry (the system's default path when PATH is unset).
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const char* variable = std::getenv("PATH");
  std::string_view remaining = variable != nullptr ? variable : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  while (true) {
    const std::size_t colon = remaining.find(':');
    const std::string_view entry = remaining.substr(0, colon);
    // An empty entry is the working directory, which a name without a slash resolves against.
    candidates.push_back(entry.empty() ? program : std::string(entry) + "/" + program);
    if (colon == std::string_view::npos) break;
    remaining.remove_prefix(colon + 1);
  }
  return candidates;
}

[[noreturn]] void report_and_exit(int report_fd, int error_number) {
  [[maybe_unused]] const ssize_t written = ::write(report_fd, &error_number, sizeof error_number);
  ::_exit(127);
}

// The child's side of the start, between fork and exec. Only async-signal-safe calls.
[[noreturn]] void become_child(const ExecPlan& plan, const ChildEnds& child, int report_fd) {
  // Its own process group, so that the child and everything it starts can be killed together.
  ::setpgid(0, 0);
  // Killed when the thread that started it ends, which the runner never lets happen before
  // the child is reaped, unless the whole calling process dies: then the tool dies with it
  // instead of running on unwatched. If the process already died, nobody is left to watch.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(report_fd, errno);
  if (::getppid() != plan.parent) ::_exit(127);

  const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const Fd* sources[] = {&child.input, &child.output, &child.error};
  for (int i = 0; i < 3; ++i) {
    // The copy drops close-on-exec; the source, above 2, closes at exec.
    if (sources[i]->open() && ::dup2(sources[i]->get(), targets[i]) < 0) report_and_exit(report_fd, errno);
  }

  // Handlers of the embedding program must not run in the child; SIGPIPE and SIGXFSZ, which an
  // interpreter often ignores (and an ignored signal survives exec), get their defaults back as
  // a shell would give them. Other ignored signals stay ignored, as exec leaves them.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) continue;
    const bool reset_ignored = signal_number == SIGPIPE || signal_number == SIGXFSZ;
    if (current.sa_handler == SIG_DFL || (current.sa_handler == SIG_IGN && !reset_ignored)) continue;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal_number, &fallback, nullptr);
  }
  ::pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);

  int error_number = ENOENT;
  bool denied = false;
  for (const std::string& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.argv.data(), plan.envp);
    error_number = errno;
    if (error_number == EACCES) {
      denied = true;
    } else if (error_number != ENOENT && error_number != ENOTDIR) {
      break;
    }
  }
  report_and_exit(report_fd, denied && (error_number == ENOENT || error_number == ENOTDIR) ? EACCES : error_number);
}

// Starts the child. posix_spawn cannot set a parent-death signal, and vfork shares the
// caller's memory with a child that would have to run prctl on it; a plain fork followed only
// by async-signal-safe calls and exec is the sound way to get both the signal and the group.
// The child's errors before exec come back through a close-on-exec pipe, so a program that
// cannot be started fails here, with the system's error, and never runs.
core::Result<pid_t> spawn(const Command& command, const ChildEnds& child) {
  ExecPlan plan;
  plan.candidates = program_candidates(command.program);
  plan.argv.reserve(command.args.size() + 2);
  plan.argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& arg : command.args) plan.argv.push_back(const_cast<char*>(arg.c_str()));
  plan.argv.push_back(nullptr);
  plan.envp = environ;
  plan.parent = ::getpid();

  auto report = make_pipe();
  if (!report) return core::fail(report.error());

  // Every signal stays blocked across the fork, so no handler of the embedding program runs in
  // the child before it has reset them.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &plan.mask);
  const pid_t pid = ::fork();
  if (pid == 0) become_child(plan, child, report->write.get());
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
  if (pid < 0) return os_failure(fork_error);
  // Also from this side, so that the group exists before anyone could signal it.
  ::setpgid(pid, pid);

  report->write.reset();
  int child_error = 0;
  std::size_t got = 0;
  while (got < sizeof child_error) {
    const ssize_t count = ::read(report->read.get(), reinterpret_cast<char*>(&child_error) + got, sizeof child_error - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    got += static_cast<std::size_t>(count);
  }
  if (got == 0) return pid;  // exec closed the pipe: the program runs
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return os_failure(got == sizeof child_error ? child_error : EIO);
}

// Serves the running child's pipes, ends it at its time limit or when the call is stopped, and
// reaps it.
core::Result<ProcessResult> collect(pid_t pid, Streams& streams, const Command& command) {
  ProcessResult result;
  BoundedCapture out;
  BoundedCapture err;
  std::expected<ServeEnd, int> served;
  {
    SigpipeGuard guard;
    served = serve(pid, streams, out, err, command, guard);
    streams.input.reset();
  }
  streams.output.reset();
  streams.error.reset();
  result.stdout_bytes = out.finish(result.stdout_omitted);
  result.stderr_bytes = err.finish(result.stderr_omitted);

  if (served == ServeEnd::TimeLimit || served == ServeEnd::Stopped) {
    if (served == ServeEnd::Stopped && command.stop_grace) ask_to_end(pid, *command.stop_grace);
    kill_group(pid);
    reap_killed(pid, kReapAfterKill);
    if (served == ServeEnd::Stopped) return interrupted();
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
  // A stopped call starts nothing more.
  if (stop_requested()) return failed(ProcessStage::Start, core::Error(std::string(kInterruptedMessage)));
  Streams streams;
  ChildEnds child;
  if (auto planned = plan_streams(command, streams, child); !planned) {
    return failed(ProcessStage::Start, planned.error());
  }

  const auto pid = spawn(command, child);
  child = ChildEnds{};
  if (!pid) return failed(ProcessStage::Start, pid.error());

  auto result = collect(*pid, streams, command);
  if (!result) return failed(ProcessStage::Run, result.error());
  return std::move(*result);
}

}  // namespace quenrith::platform
