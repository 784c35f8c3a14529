// Finding the Python helper scripts shipped in the package beside the extension module.
//
// The scripts (onnx_runner.py and the two converters) live in the installed package directory
// `{product}/`, next to the module `_{product}.so`. Locations, tried in order; the first
// existing file wins (S is the script's file name, P the edition's product word):
//   1. the directory of the loaded shared object that contains this code (the extension
//      module when loaded into Python), joined with S;
//   2. the directory of the process's executable, joined with "python/P/S";
//   3. conversion scripts only: the current directory joined with "python/P/S", then the same
//      under each parent, six directories in all;
//   4. the directory named by the development variable QUENRITH_DEV_ROOT (a source checkout),
//      joined with "python/P/S", then the same under up to four of its parents;
//   5. conversion scripts only: asking `python3` where the installed package P lives.
// Reads the environment and the file system at each call; safe from any thread that does not
// modify the environment concurrently.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/edition.hpp"

namespace quenrith::runtime {

inline constexpr std::string_view kDevRootVariable = "QUENRITH_DEV_ROOT";

enum class ScriptKind {
  Benchmark,   // onnx_runner.py: steps 1, 2 and 4
  Conversion,  // the converters: every step
};

std::optional<std::filesystem::path> find_helper_script(const core::Edition& edition, std::string_view script,
                                                        ScriptKind kind);

// The directory of the shared object (or executable) this code was loaded from, when the
// dynamic loader can tell.
std::optional<std::filesystem::path> loaded_module_directory();

}  // namespace quenrith::runtime
