// Result cache: a finished optimisation stored per model file and machine, found again at once.
//
// One JSON file per key in {home}/.brimlow/cache, named "{key}.json". The key is the SHA-256 of
// "{mtime}_{size}_{hardware JSON}": the model file's modification time in whole seconds and its
// length (the path is not part of the key, so an identical copy elsewhere hits the same entry),
// and the compact JSON of the hardware profile with its available RAM set to 0 (free memory moves
// between calls, and a key that moved with it would never be found again). The folder and the
// way entries are read and written are those of every kept file (platform/state_files.hpp).
//
// The file holds one compact object, without a trailing newline: "result" (the
// OptimizationResult), "model_path" (display form) and "created_at" (seconds since the epoch).
// Reading needs all three, ignores other members and uses only "result".
//
// The cache is advisory. Lookup never fails: anything wrong (no key, no home, no file, a
// directory or other non-regular file, a half-written, foreign or oversized file, figures outside
// their physical bounds (core/plausible_figures.hpp)) is a silent miss that changes nothing. Store returns its failure for the caller to warn about. A store
// writes a temporary file beside the entry and renames it over the entry, so a reader sees the
// old file or the new one, never a partial one; concurrent stores of one key need no lock (the
// last rename wins). Safe from any thread that does not modify the environment concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/records.hpp"

namespace quenrith::optimizer {

// Absent when the model file's metadata cannot be read.
std::optional<std::string> cache_key(const core::HardwareProfile& hw, const std::filesystem::path& model_path);

// {home}/.brimlow/cache/{key}.json; absent without a home directory.
std::optional<std::filesystem::path> cache_file(std::string_view key);

// The file content for `result`, as a store writes it.
std::string cached_result_json(const core::OptimizationResult& result, const std::filesystem::path& model_path,
                               std::uint64_t created_at);

// The "result" of a cache file's text; absent for anything but a well-formed entry whose figures
// are plausible.
std::optional<core::OptimizationResult> parse_cached_result(std::string_view text);

std::optional<core::OptimizationResult> cache_lookup(const core::HardwareProfile& hw, const core::ModelInfo& model);

// Errors: "could not compute cache key", "could not resolve cache directory", or
// "{path}: {system error}" when the directory or the file cannot be written.
core::Result<void> cache_store(const core::HardwareProfile& hw, const core::ModelInfo& model,
                               const core::OptimizationResult& result);

}  // namespace quenrith::optimizer
