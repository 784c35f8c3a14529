#include "tests/kit/stand_in_tools.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>

namespace quenrith::testing {

namespace {

std::string current_path_variable() {
  const char* path = std::getenv("PATH");
  // A `std::string` must not be built from a null pointer, so an unset PATH becomes an empty
  // string.
  return path == nullptr ? "" : path;
}

// `text` as one single-quoted shell word.
std::string shell_word(std::string_view text) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word reopened: it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// `temp_` is declared before the guards, so its directory exists when PATH is computed and is
// removed only after the variables are restored.
StandInTools::StandInTools(PathMode mode)
    : path_("PATH", mode == PathMode::Only ? dir().string() : dir().string() + ":" + current_path_variable()),
      dev_root_("QUENRITH_DEV_ROOT", std::nullopt),
      timeout_("QUENRITH_BENCH_TIMEOUT_S", std::nullopt) {}

std::string StandInTools::logged(const std::string& name, std::string_view body) const {
  return "printf '%s\\n' \"" + name + " $*\" >> " + shell_word(log().string()) + "\n" + std::string(body);
}

std::filesystem::path StandInTools::add(const std::string& name, const std::vector<Reply>& replies,
                                        bool record_input) const {
  // Dropping the old state also removes the count, so the next run is number 1 again.
  std::filesystem::remove_all(state(name));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    temp_.write(state(name) / ("out." + n), replies[i].out);
    temp_.write(state(name) / ("err." + n), replies[i].err);
    temp_.write(state(name) / ("status." + n), std::to_string(replies[i].status));
  }
  const std::string s = shell_word(state(name).string());
  const std::string last = std::to_string(replies.size());
  // The script raises the count, saves its arguments each ended by a zero byte, and then caps the
  // reply number at the last one: with three replies, run 5 records args.5 but answers with out.3.
  return add_script(name, "n=$(cat " + s + "/count 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + s +
                              "/count\n" + "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + s + "/args.$n\n" +
                              (record_input ? "cat > " + s + "/stdin.$n\n" : std::string()) + "r=$n; [ $r -gt " +
                              last + " ] && r=" + last + "\n" + "cat " + s + "/out.$r; cat " + s + "/err.$r >&2; exit $(cat " +
                              s + "/status.$r)");
}

std::filesystem::path StandInTools::add_script(const std::string& name, std::string_view body) const {
  return temp_.write_script(name, logged(name, body));
}

int StandInTools::runs(const std::string& name) const {
  std::ifstream in(state(name) / "count");
  int count = 0;
  in >> count;
  return count;
}

std::vector<std::string> StandInTools::args(const std::string& name, int n) const {
  const std::string raw = read_file(state(name) / ("args." + std::to_string(n)));
  std::vector<std::string> out;
  std::size_t start = 0;
  // The zero byte ends an argument rather than separating two, so empty arguments, even a final
  // one, are kept.
  for (std::size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
    out.push_back(raw.substr(start, end - start));
  }
  return out;
}

std::string StandInTools::input(const std::string& name, int n) const {
  return read_file(state(name) / ("stdin." + std::to_string(n)));
}

std::vector<std::string> StandInTools::calls() const {
  std::vector<std::string> lines;
  std::ifstream in(log());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string prints(std::string_view text, int status) {
  // The text is an argument to `%s`, not the format itself, so percent signs and backslashes print
  // unchanged.
  return "printf '%s' " + shell_word(text) + "\nexit " + std::to_string(status);
}

std::string expecting(std::string_view arguments, std::string_view body) {
  return "if [ \"$*\" != " + shell_word(arguments) + " ]; then echo \"unexpected: $*\" >&2; exit 64; fi\n" +
         std::string(body);
}

std::string hangs() { return "sleep 30"; }

}  // namespace quenrith::testing
