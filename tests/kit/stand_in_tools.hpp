// Stand-in tools: a scratch directory of shell scripts that takes the place of the external
// programs (inference runtimes, GPU query tools, converters) for the lifetime of a test.
//
// A `StandInTools` owns a temporary directory and, while it lives, makes it the whole PATH (or
// puts it first), so the code under test finds the stand-ins instead of whatever the machine has
// installed. It also unsets the variables that would point the code at a developer's checkout or
// change its time bounds. Everything it touches is restored when it is destroyed.
//
// Two kinds of stand-in:
//  - a replying one (`add`) answers invocation n with the n-th reply of its list (the last one
//    again once the list is used up), recording the arguments and, on request, the standard input
//    of each invocation;
//  - a scripted one (`add_script`) runs a shell body of the test's own, built for instance from
//    `prints`, `expecting` and `hangs` below.
// Every invocation of either kind is logged in order (`calls`). Test-only; single-threaded use.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/kit/process_state.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::testing {

struct Reply {
  std::string out;  // standard output, exactly
  std::string err;  // standard error, exactly
  int status = 0;   // exit status
};

enum class PathMode { Only, First };

class StandInTools {
 public:
  explicit StandInTools(PathMode mode = PathMode::Only);

  const std::filesystem::path& dir() const { return temp_.path(); }
  const TempDir& temp() const { return temp_; }

  // A stand-in `name` answering its invocations with `replies` in turn; adding a name again
  // replaces the stand-in and starts its count afresh. With `record_input` it reads its standard
  // input to the end first (never give it an inherited terminal).
  std::filesystem::path add(const std::string& name, const std::vector<Reply>& replies,
                            bool record_input = false) const;

  // A stand-in `name` that runs the shell `body`.
  std::filesystem::path add_script(const std::string& name, std::string_view body) const;

  // How often the replying stand-in `name` ran.
  int runs(const std::string& name) const;

  // The arguments of invocation `n` (from 1) of the replying stand-in `name`.
  std::vector<std::string> args(const std::string& name, int n) const;

  // The standard input that invocation `n` of the replying stand-in `name` read.
  std::string input(const std::string& name, int n) const;

  // Every invocation of every stand-in so far, in order, as "name arg1 arg2 ...".
  std::vector<std::string> calls() const;

 private:
  std::filesystem::path state(const std::string& name) const { return dir() / ("." + name); }
  std::filesystem::path log() const { return dir() / ".calls.log"; }
  std::string logged(const std::string& name, std::string_view body) const;

  TempDir temp_;
  ScopedEnv path_;
  ScopedEnv dev_root_;
  ScopedEnv timeout_;
};

// Shell fragments for `add_script` bodies.

// Prints `text` exactly, then exits with `status`.
std::string prints(std::string_view text, int status = 0);

// Runs `body` only when called with exactly `arguments`, and otherwise fails the way a tool
// rejects unknown arguments.
std::string expecting(std::string_view arguments, std::string_view body);

// Never answers within any bound a test sets: sleeps for half a minute.
std::string hangs();

}  // namespace quenrith::testing
