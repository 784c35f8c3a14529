/*
 * Guards save the old process state on construction and put it back on destruction, while the
 * process check reads Linux's /proc.
 */
#include "tests/kit/process_state.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <utility>

namespace quenrith::testing {

namespace {

void set_or_unset(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before the set, which may invalidate `old`; a variable that was unset leaves
  // `previous_` empty, so the destructor unsets it again.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  set_or_unset(name_, value);
}

ScopedEnv::~ScopedEnv() { set_or_unset(name_, previous_); }

ScopedCurrentDirectory::ScopedCurrentDirectory(const std::filesystem::path& directory)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::create_directories(directory);
  std::filesystem::current_path(directory);
}

ScopedCurrentDirectory::~ScopedCurrentDirectory() { std::filesystem::current_path(previous_); }

bool is_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name may itself contain ')', so the last one counts: "42 (a) b) Z 1" gives 'Z', a
  // zombie.
  const auto paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

}  // namespace quenrith::testing
