/*
 * Starts real children and checks how each one ends: by itself, by failing to start, by stop(), by
 * destruction or through the caller's stop token. Children that have to be stopped write their pid
 * to a temporary file, so a test can look for the process itself and not just ask the object.
 * Waiting is done by polling every 10 ms, up to about five seconds.
 */
#include "tests/kit/process_state.hpp"
#include "platform/background_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/stop.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::platform {
namespace {

using quenrith::testing::is_running;

using namespace std::chrono_literals;
using quenrith::testing::TempDir;

// The pid a child wrote to `file`, waiting up to five seconds for it.
pid_t written_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    // A file not yet there or still empty fails the extraction, and the loop tries again; 0 is
    // returned when the tries run out.
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

Command shell(std::string script, std::optional<std::chrono::milliseconds> grace = std::nullopt) {
  return Command{.program = "/bin/sh", .args = {"-c", std::move(script)}, .stop_grace = grace};
}

TEST(BackgroundProcess, ChildThatEndsByItselfIsFinishedWithWhatItPrinted) {
  BackgroundProcess process(shell("echo bound to nothing >&2; exit 3"));
  for (int i = 0; i < 500 && !process.finished(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(process.finished());
  const auto outcome = process.outcome();
  // Two layers: the optional says the child has finished, the Result that it could be run. An exit
  // status of 3 is still a successful Result.
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_EQ((*outcome)->exit_code(), 3);
  EXPECT_EQ((*outcome)->stderr_bytes, "bound to nothing\n");
}

TEST(BackgroundProcess, ProgramThatCannotStartIsFinishedWithTheError) {
  BackgroundProcess process(Command{.program = "/nonexistent/quenrith-server"});
  for (int i = 0; i < 500 && !process.finished(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(process.finished());
  const auto outcome = process.outcome();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().message(), "No such file or directory");
}

// Stopping asks with SIGTERM first: a child that ends on it has its grace; one that ignores it
// is killed once the grace is over, never waited for without end.
TEST(BackgroundProcess, StopAsksFirstThenKillsAfterTheGrace) {
  struct Case {
    const char* name;
    const char* on_term;
    bool ends_on_term;
  };
  for (const Case& c : {Case{"ends on SIGTERM", "exit 0", true},
                        Case{"ignores SIGTERM", "", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto pid_file = dir.path() / "child.pid";
    // The trap is set before the pid is written, so a stop sent after reading the pid cannot come
    // too early. An empty trap makes the shell ignore SIGTERM. The sleeps are short because a
    // shell runs its trap only after the current command returns.
    BackgroundProcess process(shell(std::string("trap '") + c.on_term + "' TERM; echo $$ > '" +
                                        pid_file.string() + "'; while :; do sleep 0.05; done",
                                    500ms));
    const pid_t pid = written_pid(pid_file);
    ASSERT_GT(pid, 0);
    const auto start = std::chrono::steady_clock::now();
    process.stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(is_running(pid));
    // The thread has been joined, yet finished stays false, because the child ended on request.
    EXPECT_FALSE(process.finished());
    if (c.ends_on_term) {
      // 450 ms lies a little under the grace of 500 ms: ending sooner shows that SIGTERM was
      // enough, ending later that the grace was given.
      EXPECT_LT(took, 450ms);
    } else {
      EXPECT_GE(took, 450ms);
      EXPECT_LT(took, 5s);
    }
  }
}

TEST(BackgroundProcess, DestructionAndTheCallersStopEndTheChild) {
  for (const bool by_caller : {false, true}) {
    SCOPED_TRACE(by_caller ? "the caller is stopped" : "the owner goes");
    TempDir dir;
    const auto pid_file = dir.path() / "child.pid";
    pid_t pid = 0;
    std::stop_source caller;
    {
      // Has to be installed before the process is constructed, since the constructor reads the
      // current token just once.
      const ScopedStopToken scope(caller.get_token());
      // exec keeps the shell's pid, so the pid in the file is that of the sleep itself.
      BackgroundProcess process(shell("echo $$ > '" + pid_file.string() + "'; exec sleep 30"));
      pid = written_pid(pid_file);
      ASSERT_GT(pid, 0);
      if (by_caller) {
        caller.request_stop();
        // request_stop does not wait for the child, and the object is still alive here, so the end
        // is polled for.
        for (int i = 0; i < 500 && is_running(pid); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(is_running(pid));
      }
    }
    // The destructor has already waited for the child, so no polling is needed.
    EXPECT_FALSE(is_running(pid));
  }
}

}  // namespace
}  // namespace quenrith::platform
