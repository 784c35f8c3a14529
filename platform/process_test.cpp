/*
 * Exercises `run_process` and `run_process_staged` end to end by starting real `/bin/sh` scripts
 * and ordinary tools, then checking the status, the captured bytes and what is left running. A
 * script is wrapped by `shell` and passed through `run_ok` where the call itself must succeed;
 * tests of failing calls look at the returned error and its stage instead. Tests about descendants
 * have the script write a pid to a file, which `read_pid` loads and `ends_soon` watches. Signal
 * dispositions, environment variables and the thread's stop token are shared state, so tests set
 * them before the call and put them back afterwards.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <sys/wait.h>

#include <string_view>
#include <thread>

#include "platform/stop.hpp"
#include "tests/kit/process_state.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::platform {
namespace {

using quenrith::testing::is_running;

using namespace std::chrono_literals;
using quenrith::testing::ScopedEnv;
using quenrith::testing::TempDir;

// Anything appended to `args` after the script becomes the shell's `$0`, `$1` and so on.
Command shell(std::string script) { return Command{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

// When the call fails this records a test failure but still returns a default result, which reads
// as a successful exit with code 0. The caller's later checks therefore run on empty output
// instead of crashing.
ProcessResult run_ok(const Command& command) {
  auto result = run_process(command);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  return result.value_or(ProcessResult{});
}

// Polls because a killed process does not vanish at the instant of the kill: up to 200 rounds of
// 10 ms, about 2 s. The final check decides, so a process that ends during the last sleep still
// counts.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 200 && is_running(pid); ++i) std::this_thread::sleep_for(10ms);
  return !is_running(pid);
}

// Gives 0 while the file is missing or still empty, so callers can poll until the value is
// positive.
pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(RunProcess, ReportsExitStatusOrSignal) {
  struct Case {
    const char* script;
    Termination termination;
    int code;
  };
  // `$$` is the shell's own pid, so the last two scripts end the direct child by a signal. 255 is
  // the largest status a child can report, as only eight bits reach the parent.
  const Case cases[] = {
      {"exit 0", Termination::Exited, 0},
      {"exit 3", Termination::Exited, 3},
      {"exit 255", Termination::Exited, 255},
      {"kill -TERM $$", Termination::Signaled, SIGTERM},
      {"kill -KILL $$", Termination::Signaled, SIGKILL},
  };
  for (const Case& c : cases) {
    const ProcessResult result = run_ok(shell(c.script));
    EXPECT_EQ(result.termination, c.termination) << c.script;
    EXPECT_EQ(result.code, c.code) << c.script;
    EXPECT_EQ(result.success(), c.termination == Termination::Exited && c.code == 0) << c.script;
    EXPECT_EQ(result.exit_code().has_value(), c.termination == Termination::Exited) << c.script;
  }
}

TEST(RunProcess, PassesArgumentsVerbatimWithoutAShell) {
  // The shell's `printf` reuses its format for each argument, giving one bracketed line apiece.
  // That makes the empty argument visible as `[]`, and an argument split at its space would show
  // up as two lines.
  Command command = shell(R"(printf '[%s]\n' "$0" "$@")");
  command.args.insert(command.args.end(), {"zero", "a b", "$HOME", "", "*", "'quoted'"});
  const ProcessResult result = run_ok(command);
  EXPECT_EQ(result.stdout_bytes, "[zero]\n[a b]\n[$HOME]\n[]\n[*]\n['quoted']\n");
}

TEST(RunProcess, InheritsEnvironmentAndWorkingDirectoryAndFindsBareNamesInPath) {
  ScopedEnv variable("QUENRITH_PROCESS_TEST", "inherited value");
  const ProcessResult result =
      run_ok(Command{.program = "sh", .args = {"-c", R"(printf '%s\n' "$QUENRITH_PROCESS_TEST"; pwd -P)"}});
  // `pwd -P` prints the directory with symbolic links resolved, so the expected path has to be
  // canonical as well.
  const std::string cwd = std::filesystem::canonical(std::filesystem::current_path()).string();
  EXPECT_EQ(result.stdout_bytes, "inherited value\n" + cwd + "\n");
}

TEST(RunProcess, CapturesStandardOutputAndErrorSeparately) {
  const ProcessResult result = run_ok(shell("printf out; printf err >&2; printf more"));
  EXPECT_EQ(result.stdout_bytes, "outmore");
  EXPECT_EQ(result.stderr_bytes, "err");
}

TEST(RunProcess, CannotStartYieldsTheOperatingSystemText) {
  TempDir dir;
  const auto not_executable = dir.write("data.txt", "text");
  // Limits the lookup of bare names to the temporary directory, so the result does not depend on
  // what the machine has installed.
  ScopedEnv path("PATH", dir.path().string());
  const std::pair<std::string, int> cases[] = {
      {"/nonexistent-dir/tool", ENOENT},
      {"no-such-tool-anywhere", ENOENT},
      {not_executable.string(), EACCES},
  };
  for (const auto& [program, error_number] : cases) {
    const auto result = run_process_staged(Command{.program = program});
    ASSERT_FALSE(result.has_value()) << program;
    EXPECT_EQ(result.error().error.message(), std::strerror(error_number)) << program;
    EXPECT_EQ(result.error().stage, ProcessStage::Start) << program;
    const auto plain = run_process(Command{.program = program});
    ASSERT_FALSE(plain.has_value()) << program;
    EXPECT_EQ(plain.error().message(), std::strerror(error_number)) << program;
  }
}

TEST(RunProcess, WaitFailureAfterTheStartIsARunFailure) {
  // With SIGCHLD ignored the kernel reaps children itself, so waiting for one fails.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &previous);
  // The old disposition is restored before the result is examined. `ASSERT_FALSE` leaves the test
  // on failure, and a SIGCHLD still ignored would break waiting for children in later tests.
  const auto result = run_process_staged(shell("exit 0"));
  ::sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error.message(), std::strerror(ECHILD));
  EXPECT_EQ(result.error().stage, ProcessStage::Run);
}

// The pipe traffic tests run with and without a time limit, which take different read loops.
class ProcessIo : public ::testing::TestWithParam<std::optional<std::chrono::milliseconds>> {
 protected:
  // An empty parameter leaves `time_limit` unset, which selects the unlimited loop.
  Command with_limit(Command command) const {
    command.time_limit = GetParam();
    return command;
  }
};

TEST_P(ProcessIo, StandardInputIsEmptyOrFedTheGivenBytes) {
  Command empty = with_limit(Command{.program = "cat"});
  EXPECT_EQ(run_ok(empty).stdout_bytes, "");

  // `cat` ends only at end of input, so this also shows that the pipe is closed after the last
  // byte.
  Command fed = with_limit(Command{.program = "cat", .stdin_mode = Input::Bytes, .stdin_bytes = "line one\nline two"});
  EXPECT_EQ(run_ok(fed).stdout_bytes, "line one\nline two");
}

// What the bounded capture keeps of `whole`: its start and its end.
std::string kept_of(const std::string& whole) {
  // Up to 65536 + 1048576 = 1114112 bytes nothing is dropped. Without this case the two pieces
  // would overlap, and for an input shorter than the tail the subtraction would wrap around.
  if (whole.size() <= kCaptureHeadBytes + kCaptureTailBytes) return whole;
  return whole.substr(0, kCaptureHeadBytes) + whole.substr(whole.size() - kCaptureTailBytes);
}

TEST_P(ProcessIo, LargeInputAndOutputOnBothPipesDoNotDeadlock) {
  // Far beyond a pipe's buffer. The child fills standard error before writing anything to
  // standard output, and echoes its input only as it reads it: serving one stream at a time
  // would stall.
  std::string input(3 << 20, '\0');
  // The alphabet shifts by 0, 1 or 2 every 7919 bytes, so a lost or misplaced block changes the
  // text even when its length is a multiple of 26.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26 + (i / 7919) % 3);
  Command command = with_limit(shell("head -c 2000000 /dev/zero >&2; cat; head -c 1000000 /dev/zero >&2"));
  command.stdin_mode = Input::Bytes;
  command.stdin_bytes = input;
  const ProcessResult result = run_ok(command);
  EXPECT_TRUE(result.success());
  EXPECT_EQ(result.stderr_bytes.size() + result.stderr_omitted, 3000000u);
  // The input is 3145728 bytes, of which 1114112 are kept, so 2031616 must be counted as omitted.
  EXPECT_EQ(result.stdout_omitted, input.size() - kept_of(input).size());
  // Compared inside `EXPECT_TRUE` so that a mismatch prints the size and not megabytes of text.
  EXPECT_TRUE(result.stdout_bytes == kept_of(input)) << "stdout size " << result.stdout_bytes.size();
}

TEST_P(ProcessIo, FloodingOutputKeepsOnlyItsStartAndEnd) {
  // 50 MB on each stream between a recognisable start and end.
  const std::string flood = "{ printf START; head -c 52428800 /dev/zero | tr '\\0' x; printf END; }";
  const ProcessResult result = run_ok(with_limit(shell(flood + "; " + flood + " >&2")));
  EXPECT_TRUE(result.success());
  // 52428808 bytes per stream, so with 1114112 kept the omitted count must be 51314696.
  const std::uint64_t total = 5 + 52428800 + 3;
  for (const auto& [bytes, omitted] : {std::pair{&result.stdout_bytes, result.stdout_omitted},
                                       std::pair{&result.stderr_bytes, result.stderr_omitted}}) {
    EXPECT_EQ(bytes->size(), kCaptureHeadBytes + kCaptureTailBytes);
    EXPECT_EQ(omitted, total - bytes->size());
    EXPECT_TRUE(bytes->starts_with("STARTxxx"));
    EXPECT_TRUE(bytes->ends_with("xxxEND"));
  }
}

TEST_P(ProcessIo, OutputWithinTheBoundIsKeptWhole) {
  // Exactly the bound, 1114112 bytes: the largest output that loses nothing.
  const std::size_t size = kCaptureHeadBytes + kCaptureTailBytes;
  const ProcessResult result = run_ok(with_limit(shell("head -c " + std::to_string(size) + " /dev/zero")));
  EXPECT_EQ(result.stdout_bytes, std::string(size, '\0'));
  EXPECT_EQ(result.stdout_omitted, 0u);
}

TEST_P(ProcessIo, ChildThatStopsReadingItsInputIsNotAnError) {
  // The child leaves while input is still coming, so a write finds the pipe closed. The SIGPIPE
  // that raises would end the test process if it escaped; whether a write meets the closed pipe
  // with room in it depends on timing, hence a few rounds.
  Command command = with_limit(shell("head -c 300000 >/dev/null; exit 4"));
  command.stdin_mode = Input::Bytes;
  command.stdin_bytes = std::string(4 << 20, 'x');
  for (int round = 0; round < 5; ++round) {
    const ProcessResult result = run_ok(command);
    EXPECT_EQ(result.exit_code(), 4);
  }
}

TEST_P(ProcessIo, ChildLeadsItsOwnProcessGroup) {
  // Field 5 of /proc/PID/stat is the process group.
  const ProcessResult result = run_ok(with_limit(shell("echo $$ $(cut -d' ' -f5 /proc/$$/stat)")));
  std::istringstream fields(result.stdout_bytes);
  pid_t pid = 0;
  // Starts at a value no pid can equal, so output that lacks the second number cannot pass as a
  // match.
  pid_t group = -1;
  fields >> pid >> group;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pid, group);
}

TEST_P(ProcessIo, StopRequestKillsTheGroupAndEndsTheCall) {
  // Whether the child's output is captured or not takes different waits.
  for (const Output mode : {Output::Capture, Output::Inherit}) {
    TempDir dir;
    const auto pid_file = dir.path() / "background.pid";
    // `exec` turns the shell into the second sleep, leaving two processes in the group: the direct
    // child and the background sleep whose pid is written down.
    Command command = with_limit(shell("sleep 30 & echo $! > '" + pid_file.string() + "'; exec sleep 30"));
    command.stdout_mode = mode;
    command.stderr_mode = mode;
    // `args[1]` is the script, after `-c`. An inherited output would otherwise be the test's own,
    // so the script redirects itself before starting anything.
    if (mode == Output::Inherit) command.args[1] = "exec >/dev/null 2>&1; " + command.args[1];

    std::stop_source stop;
    // Waits up to 5 s for the pid file, so the stop arrives while the child is running. An earlier
    // request could prevent the start, and the stage would then be `Start` instead of `Run`.
    std::jthread stopper([&stop, &pid_file] {
      for (int i = 0; i < 500 && read_pid(pid_file) <= 0; ++i) std::this_thread::sleep_for(10ms);
      stop.request_stop();
    });
    // Installed on this thread because it is the one making the call; the other thread only raises
    // the request.
    const ScopedStopToken scope(stop.get_token());
    const auto start = std::chrono::steady_clock::now();
    const auto result = run_process_staged(command);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error.message(), kInterruptedMessage);
    EXPECT_EQ(result.error().stage, ProcessStage::Run);
    EXPECT_LT(elapsed, 10s);  // does not hang: the child would sleep for 30 s
    const pid_t background = read_pid(pid_file);
    ASSERT_GT(background, 0);
    EXPECT_TRUE(ends_soon(background));
  }
}

// The limit must be longer than any of these scripts takes, since it is there to select the other
// read loop and not to expire.
INSTANTIATE_TEST_SUITE_P(Limits, ProcessIo, ::testing::Values(std::nullopt, std::optional(10'000ms)),
                         [](const auto& param_info) { return param_info.param ? "WithTimeLimit" : "WithoutTimeLimit"; });

// Commands that leave a `sleep 30` behind in the background, with its pid written down, to see
// what becomes of a tool's descendants.
class RunProcessTimeLimit : public ::testing::Test {
 protected:
  // `/bin/sh -c`: the background sleep with `redirect`, its pid to a file, then `rest`.
  Command with_background(std::string_view redirect, std::string_view rest) const {
    // `redirect` stands before the `&` and so affects the background sleep alone. `rest` must
    // bring its own separator, as in `; exit 5`.
    return shell("sleep 30" + std::string(redirect) + " & echo $! > '" + pid_file().string() + "'" + std::string(rest));
  }
  pid_t background() const { return read_pid(pid_file()); }
  void expect_background_ends() const {
    const pid_t pid = background();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ends_soon(pid));
  }

 private:
  std::filesystem::path pid_file() const { return dir_.path() / "background.pid"; }
  TempDir dir_;
};

TEST_F(RunProcessTimeLimit, ExpiryKillsTheWholeGroupAndReportsTimeout) {
  // The foreground sleep keeps the shell itself alive past the limit, and the background one
  // proves that the kill reaches beyond the direct child.
  Command command = with_background("", "; echo partial; sleep 30");
  command.time_limit = 300ms;

  const auto start = std::chrono::steady_clock::now();
  const ProcessResult result = run_ok(command);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(result.termination, Termination::TimedOut);
  EXPECT_FALSE(result.success());
  EXPECT_EQ(result.exit_code(), std::nullopt);
  EXPECT_EQ(result.stdout_bytes, "partial\n");
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 2s);
  expect_background_ends();
}

TEST_F(RunProcessTimeLimit, DescendantHoldingTheOutputOpenIsCutOffAfterTheGrace) {
  Command command = with_background("", "; echo done; exit 5");
  // Far above the 2 s checked below, so finishing in time can only be due to the grace.
  command.time_limit = 20s;
  command.exit_grace = 200ms;

  const auto start = std::chrono::steady_clock::now();
  const ProcessResult result = run_ok(command);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(result.termination, Termination::Exited);
  EXPECT_EQ(result.code, 5);
  EXPECT_EQ(result.stdout_bytes, "done\n");
  EXPECT_LT(elapsed, 2s);
  expect_background_ends();
}

TEST_F(RunProcessTimeLimit, DescendantThatLetGoOfThePipesIsLeftRunning) {
  // With its output redirected the sleep holds neither pipe, so reading ends when the shell exits
  // and no kill is needed.
  Command command = with_background(" >/dev/null 2>&1", "");
  command.time_limit = 20s;

  const ProcessResult result = run_ok(command);
  EXPECT_TRUE(result.success());
  const pid_t pid = background();
  // Guards the `kill` below: pid 0 would signal the test's own process group.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(is_running(pid));
  ::kill(pid, SIGKILL);
}

TEST(RunProcessStop, StoppedCallStartsNothing) {
  TempDir dir;
  const auto marker = dir.path() / "ran";
  std::stop_source stop;
  stop.request_stop();
  const ScopedStopToken scope(stop.get_token());
  const auto result = run_process_staged(shell("touch '" + marker.string() + "'"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error.message(), kInterruptedMessage);
  EXPECT_EQ(result.error().stage, ProcessStage::Start);
  // The error alone would not prove that the script never ran; the absent marker does.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunProcessStop, StoppingOneCallLeavesOtherThreadsRunning) {
  std::stop_source stop;
  stop.request_stop();
  std::optional<ProcessResult> other;
  {
    // Leaving the enclosing block joins this thread, so `other` is complete before it is read.
    std::jthread unaffected([&other] {
      auto result = run_process(shell("sleep 0.3; echo finished"));
      if (result) other = std::move(*result);
    });
    const ScopedStopToken scope(stop.get_token());
    EXPECT_FALSE(run_process(shell("exit 0")).has_value());
  }
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->stdout_bytes, "finished\n");
}

TEST(RunProcessStop, ScopesRestoreThePreviousToken) {
  std::stop_source outer;
  std::stop_source inner;
  const ScopedStopToken outer_scope(outer.get_token());
  {
    const ScopedStopToken inner_scope(inner.get_token());
    inner.request_stop();
    EXPECT_TRUE(stop_requested());
  }
  EXPECT_FALSE(stop_requested());
  outer.request_stop();
  EXPECT_TRUE(stop_requested());
}

TEST(RunProcessLifetime, ToolDiesWithTheProcessThatStartedIt) {
  TempDir dir;
  const auto pid_file = dir.path() / "tool.pid";
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  // The forked copy must leave through `_exit`, or it would go on to run the remaining tests as a
  // second test process.
  if (starter == 0) {
    // A stand-in for a Python process killed while optimize waits on a tool.
    (void)run_process(shell("echo $$ > '" + pid_file.string() + "'; exec sleep 30"));
    ::_exit(0);
  }
  pid_t tool = 0;
  for (int i = 0; i < 500 && (tool = read_pid(pid_file)) <= 0; ++i) std::this_thread::sleep_for(10ms);
  ::kill(starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  // Checked only after the starter has been killed and reaped, so a failure here leaves no forked
  // process behind.
  ASSERT_GT(tool, 0);
  EXPECT_TRUE(ends_soon(tool));
}

TEST(RunProcessLifetime, IgnoredPipeSignalStartsAtItsDefault) {
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  // An interpreter ignores SIGPIPE; a tool must still die of it, as under a shell.
  const ProcessResult result = run_ok(shell("kill -PIPE $$; echo survived"));
  ::sigaction(SIGPIPE, &previous, nullptr);
  // An ignored signal stays ignored across exec, so without a reset in the child the script would
  // print `survived` and exit with 0.
  EXPECT_EQ(result.termination, Termination::Signaled);
  EXPECT_EQ(result.code, SIGPIPE);
}

}  // namespace
}  // namespace quenrith::platform
