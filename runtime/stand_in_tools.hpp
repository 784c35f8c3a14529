// Stand-in tools for the adapter tests: a scratch directory of shell scripts put on PATH.
//
// A `ToolBox` owns a temporary directory and, for its lifetime, makes it the whole PATH (or
// puts it first), so an adapter finds the stand-ins instead of real tools; the variables it
// touches are restored when it is destroyed. A replying stand-in records the arguments and the
// standard input (on request) of each invocation and answers invocation n with the n-th reply of its list
// (the last one again once the list is used up). For unit tests only.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/test_support.hpp"

namespace quenrith::testing {

struct Reply {
  std::string out;  // standard output, exactly
  std::string err;  // standard error, exactly
  int status = 0;   // exit status
};

enum class PathMode { Only, First };

class ToolBox {
 public:
  explicit ToolBox(PathMode mode = PathMode::Only)
      : path_("PATH", mode == PathMode::Only ? dir().string() : dir().string() + ":" + current_path()),
        dev_root_("QUENRITH_DEV_ROOT", std::nullopt),
        timeout_("QUENRITH_BENCH_TIMEOUT_S", std::nullopt) {}

  const std::filesystem::path& dir() const { return temp_.path(); }
  const TempDir& temp() const { return temp_; }

  // A stand-in `name` answering its invocations with `replies` in turn. With `record_input` it
  // reads its standard input to the end first (never give it an inherited terminal).
  std::filesystem::path add(const std::string& name, const std::vector<Reply>& replies,
                            bool record_input = false) const {
    const std::filesystem::path state = dir() / ("." + name);
    for (std::size_t i = 0; i < replies.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      temp_.write(state / ("out." + n), replies[i].out);
      temp_.write(state / ("err." + n), replies[i].err);
      temp_.write(state / ("status." + n), std::to_string(replies[i].status));
    }
    const std::string s = "'" + state.string() + "'";
    return temp_.write_script(
        name, "n=$(cat " + s + "/count 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + s + "/count\n" +
                  "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + s + "/args.$n\n" +
                  (record_input ? "cat > " + s + "/stdin.$n\n" : std::string()) + "r=$n; [ $r -gt " + std::to_string(replies.size()) +
                  " ] && r=" + std::to_string(replies.size()) + "\n" + "cat " + s + "/out.$r; cat " + s +
                  "/err.$r >&2; exit $(cat " + s + "/status.$r)");
  }

  // A stand-in with a script body of its own.
  std::filesystem::path add_script(const std::string& name, const std::string& body) const {
    return temp_.write_script(name, body);
  }

  // How often the replying stand-in `name` ran.
  int runs(const std::string& name) const {
    std::ifstream in(dir() / ("." + name) / "count");
    int count = 0;
    in >> count;
    return count;
  }

  // The arguments of invocation `n` (from 1) of the replying stand-in `name`.
  std::vector<std::string> args(const std::string& name, int n) const {
    const std::string raw = read(dir() / ("." + name) / ("args." + std::to_string(n)));
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
      out.push_back(raw.substr(start, end - start));
    }
    return out;
  }

  // The standard input that invocation `n` of `name` read.
  std::string input(const std::string& name, int n) const {
    return read(dir() / ("." + name) / ("stdin." + std::to_string(n)));
  }

  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  static std::string current_path() {
    const char* path = std::getenv("PATH");
    return path == nullptr ? "" : path;
  }

  TempDir temp_;
  ScopedEnv path_;
  ScopedEnv dev_root_;
  ScopedEnv timeout_;
};

}  // namespace quenrith::testing
