// run_process: the one way this system starts a child program and collects what it printed.
//
// The child is started from an argument list, never through a shell, and inherits the caller's
// environment and working directory. Its standard input is empty, fed given bytes, or
// inherited; standard output and standard error are each captured or inherited. Captured pipes
// and fed input are served together (poll), so a child that fills one pipe while the caller
// would be waiting on another cannot deadlock. The call blocks until the child has ended and
// has been reaped.
//
// Bounded capture: of each captured stream at most the first kCaptureHeadBytes and the last
// kCaptureTailBytes are kept, in that order; whatever came between them is read and discarded,
// and the result counts it (`stdout_omitted`, `stderr_omitted`). A tool printing without end
// costs the caller a fixed amount of memory; the parsers look for banners near the start and
// summaries near the end, both of which are kept. Nothing marks the seam in the bytes.
//
// Process group and lifetime: every child leads its own process group, so that it and
// everything it starts can be killed together, and is killed (SIGKILL) if the calling process
// dies before it has been reaped, so no tool outlives the program that started it. Being in
// its own group, a child does not receive the terminal's Ctrl-C itself; the caller stops it.
//
// Time limit (optional): if the child has not exited when the limit expires, the whole group is
// killed, the child reaped, and the outcome is `TimedOut`. If the child exits but something it
// left behind keeps an output pipe open, reading goes on for `exit_grace` only; then the rest of
// the group is killed and the child's own exit status is reported with the output read so far.
// So a call never outlives its limit by more than the grace. Without a limit nothing is killed
// and reading lasts until every captured pipe is closed by all its holders.
//
// Stopping (stop.hpp): when the calling thread's stop token is asked to stop, the running
// child's group is killed within about a tenth of a second, the child reaped, and the call
// fails with kInterruptedMessage; with a stop already requested no child is started. A command
// with a `stop_grace` is asked first: its child gets SIGTERM, and the group is killed only if
// the child has not exited within the grace (a server that saves or closes what it holds).
//
// Errors: a child that cannot be started or waited for (or fed, beyond the child simply
// stopping to read) yields an Error whose message is the operating system's error text alone,
// such as "No such file or directory"; callers add their own context. `run_process_staged`
// also tells whether the failure came before the child ran. A non-zero exit status or a signal
// is not an error: it is reported in the result.
//
// Thread safety: calls may run concurrently. Every descriptor is created close-on-exec, so a
// child never holds another call's pipe, and the SIGPIPE of writing to a child that closed its
// input is absorbed on the calling thread instead of reaching the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace quenrith::platform {

// How much of each captured stream is kept: its start and its end.
inline constexpr std::size_t kCaptureHeadBytes = 64 * 1024;
inline constexpr std::size_t kCaptureTailBytes = 1024 * 1024;

enum class Input { Empty, Bytes, Inherit };
enum class Output { Capture, Inherit };

struct Command {
  // A path, or a bare name that the system looks up in PATH when starting the child. It is also
  // the child's argv[0].
  std::string program{};
  std::vector<std::string> args{};  // the arguments after argv[0], passed verbatim
  Input stdin_mode = Input::Empty;
  std::string stdin_bytes{};  // written to the child, then its input is closed (Input::Bytes)
  Output stdout_mode = Output::Capture;
  Output stderr_mode = Output::Capture;
  std::optional<std::chrono::milliseconds> time_limit{};
  std::chrono::milliseconds exit_grace{200};  // only applies with a time limit
  std::optional<std::chrono::milliseconds> stop_grace{};  // SIGTERM first when stopped, then this long
};

enum class Termination { Exited, Signaled, TimedOut };

struct ProcessResult {
  Termination termination = Termination::Exited;
  int code = 0;  // the exit status when Exited, the signal number when Signaled, else 0
  std::string stdout_bytes;  // raw bytes kept by the bounded capture; core::lossy_utf8 makes them text
  std::string stderr_bytes;
  std::uint64_t stdout_omitted = 0;  // bytes discarded from the middle of each stream
  std::uint64_t stderr_omitted = 0;

  bool success() const { return termination == Termination::Exited && code == 0; }
  // The exit status, absent for a child ended by a signal or by the time limit.
  std::optional<int> exit_code() const {
    if (termination != Termination::Exited) return std::nullopt;
    return code;
  }
};

core::Result<ProcessResult> run_process(const Command& command);

// Where a failed call stopped: before the child ran (its pipes, its spawn settings or its
// start), or afterwards (feeding it, reading its output or waiting for it).
enum class ProcessStage { Start, Run };

struct ProcessFailure {
  ProcessStage stage;
  core::Error error;  // as run_process would return it
};

// The same as run_process, the failure telling where it happened.
std::expected<ProcessResult, ProcessFailure> run_process_staged(const Command& command);

}  // namespace quenrith::platform
