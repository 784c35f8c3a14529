// Scoped changes to state the whole process shares: an environment variable and the working
// directory, each restored when its guard is destroyed. Test-only; the state is process-wide,
// so tests that use these must not run their cases on several threads.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quenrith::testing {

// Sets (or, given nullopt, unsets) an environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Makes `directory` (created if missing) the working directory until destroyed, then returns
// to the previous one.
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const std::filesystem::path& directory);
  ~ScopedCurrentDirectory();
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

// Whether process `pid` still runs: one that has ended (gone, or a zombie nobody reaped yet)
// does not.
bool is_running(pid_t pid);

}  // namespace quenrith::testing
