/*
 * Looks for a helper script by building candidate paths and returning the first that exists.
 * `find_helper_script` fixes the order: checks beside the loaded module and the executable, then
 * upward searches, and a Python child process at the very end. A step that cannot be carried out
 * counts as finding nothing, so the search moves on to the next one.
 */
#include "runtime/script_location.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "runtime/adapter_support.hpp"

namespace quenrith::runtime {
namespace {

namespace fs = std::filesystem;

// An existing file at `candidate` (symbolic links followed).
std::optional<fs::path> existing(const fs::path& candidate) {
  if (path_exists(candidate)) return candidate;
  return std::nullopt;
}

// For product "quenrith" and script "onnx_runner.py" this gives python/quenrith/onnx_runner.py.
fs::path package_relative(const core::Edition& edition, std::string_view script) {
  return fs::path("python") / std::string(edition.product) / std::string(script);
}

// `lexically_normal` resolves "." and ".." by text alone, without following symbolic links, so
// that a later step to the parent does not merely strip a "..". If the path cannot be made
// absolute, it is used as given.
fs::path absolute_or_same(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  return error ? path : absolute.lexically_normal();
}

std::optional<fs::path> executable_directory() {
  std::error_code error;
  // On Linux this link names the file of the running program, whatever the current directory is.
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) return std::nullopt;
  return executable.parent_path();
}

// `start` joined with `relative`, then the same under its parents; `directories` in all.
std::optional<fs::path> search_upwards(fs::path start, const fs::path& relative, int directories) {
  start = absolute_or_same(start);
  // With `directories` = 5 and a start of /r/a/b/c/d, the places tried are d, c, b, a and r; a
  // start one level deeper would stop at a.
  for (int i = 0; i < directories; ++i) {
    if (auto found = existing(start / relative)) return found;
    if (!start.has_relative_path()) break;  // the root has no parent
    start = start.parent_path();
  }
  return std::nullopt;
}

// Where `python3` says the installed package keeps the script.
std::optional<fs::path> ask_python(const core::Edition& edition, std::string_view script) {
  platform::Command command;
  command.program = "python3";
  command.args = {"-c", fmt::format("import {0}, os; print(os.path.join(os.path.dirname({0}.__file__), '{1}'))",
                                    edition.product, script)};
  auto run = run_bounded(std::move(command));
  // If the package is not installed, the import fails and Python exits with a nonzero status. A
  // successful answer still has to name an existing file, since a package can be installed without
  // this script.
  if (!run || !run->result.success()) return std::nullopt;
  const std::string answer = decoded_trimmed(run->result.stdout_bytes);
  if (answer.empty()) return std::nullopt;
  return existing(fs::path(answer));
}

}  // namespace

std::optional<fs::path> loaded_module_directory() {
  Dl_info info{};
  // Any address inside this library names the shared object it was loaded from.
  const auto* self = reinterpret_cast<const void*>(&loaded_module_directory);
  if (::dladdr(self, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') return std::nullopt;
  // The loader may report a relative name. It is made absolute first, because a bare file name has
  // an empty parent path.
  return absolute_or_same(fs::path(info.dli_fname)).parent_path();
}

std::optional<fs::path> find_helper_script(const core::Edition& edition, std::string_view script, ScriptKind kind) {
  const fs::path relative = package_relative(edition, script);
  const bool conversion = kind == ScriptKind::Conversion;

  if (auto module_directory = loaded_module_directory()) {
    if (auto found = existing(*module_directory / std::string(script))) return found;
  }
  if (auto executable = executable_directory()) {
    if (auto found = existing(*executable / relative)) return found;
  }
  if (conversion) {
    std::error_code error;
    // The current directory may have been deleted; the error code turns that into a skipped step
    // instead of an exception.
    const fs::path current = fs::current_path(error);
    if (!error) {
      if (auto found = search_upwards(current, relative, 6)) return found;
    }
  }
  // `getenv` needs a terminated string, which a string_view does not promise, hence the copy. An
  // empty value counts as unset, since an empty start would make the first candidate relative to
  // the current directory.
  if (const char* root = std::getenv(std::string(kDevRootVariable).c_str()); root != nullptr && root[0] != '\0') {
    if (auto found = search_upwards(fs::path(root), relative, 5)) return found;
  }
  if (conversion) return ask_python(edition, script);
  return std::nullopt;
}

}  // namespace quenrith::runtime
