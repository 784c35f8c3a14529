/*
 * Keeps finished optimisation results on disk and finds them again by the model file's metadata
 * and the machine's profile. Lookup and store both go through cache_key and then cache_file, so
 * they meet at the same entry as long as neither the file nor the profile has changed in between.
 * Store serialises with cached_result_json; lookup hands the text it reads to parse_cached_result,
 * which rebuilds the result and turns down implausible figures. Nothing is held in memory, so each
 * lookup or store stats the model file and resolves the cache folder anew.
 */
#include "optimizer/result_cache.hpp"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "core/edition.hpp"
#include "core/json_writer.hpp"
#include "core/plausible_figures.hpp"
#include "core/record_json.hpp"
#include "core/utf8.hpp"
#include "platform/sha256.hpp"
#include "platform/state_files.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;

// A real entry is a few hundred bytes; anything far larger is not ours and is not read.
constexpr std::size_t kMaxEntryBytes = 1 << 20;

std::uint64_t seconds_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // unsigned number; it becomes 0 instead.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

std::optional<std::string> cache_key(const core::HardwareProfile& hw, const fs::path& model_path) {
  struct stat info {};
  // stat follows symbolic links, so a linked model is keyed on its target's time and size.
  if (::stat(model_path.c_str(), &info) != 0) return std::nullopt;
  const std::int64_t mtime = info.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(info.st_mtim.tv_sec) : 0;
  // Free memory moves from one moment to the next: keyed on it, a stored result would almost never
  // be found again and every call would add a file. The machine is everything else in its profile.
  core::HardwareProfile machine = hw;
  machine.ram.available_mb = 0;
  const std::string hardware =
      core::write_json(core::to_json_value(machine, core::kCurrentEdition), core::JsonLayout::Compact);
  // The digest has a fixed length and only hexadecimal digits, so it can serve as a file name
  // whatever the JSON holds.
  return platform::sha256_hex(fmt::format("{}_{}_{}", mtime, static_cast<std::uint64_t>(info.st_size), hardware));
}

std::optional<fs::path> cache_file(std::string_view key) {
  auto directory = platform::cache_directory();
  if (!directory) return std::nullopt;
  return *directory / fmt::format("{}.json", key);
}

std::string cached_result_json(const core::OptimizationResult& result, const fs::path& model_path,
                               std::uint64_t created_at) {
  core::JsonValue entry = core::JsonValue::object();
  entry["result"] = core::to_json_value(result);
  entry["model_path"] = core::display_path(model_path);
  entry["created_at"] = created_at;
  return core::write_json(entry, core::JsonLayout::Compact);
}

std::optional<core::OptimizationResult> parse_cached_result(std::string_view text) {
  if (!core::is_valid_utf8(text)) return std::nullopt;
  auto entry = core::parse_json(text);
  if (!entry || !entry->is_object()) return std::nullopt;
  const auto result = entry->find("result");
  const auto model_path = entry->find("model_path");
  const auto created_at = entry->find("created_at");
  // Each iterator must be checked against end() before the type tests below dereference it.
  if (result == entry->end() || model_path == entry->end() || created_at == entry->end()) return std::nullopt;
  if (!model_path->is_string() || !created_at->is_number_integer()) return std::nullopt;
  auto parsed = core::optimization_result_from_json(*result);
  if (!parsed) return std::nullopt;
  core::FigureCheck check;
  // An entry can be well formed and still hold figures no machine gives, such as a speed of 0; the
  // check collects such an error and the entry counts as absent.
  core::check_figures(check, *parsed);
  if (check.error()) return std::nullopt;
  return *parsed;
}

std::optional<core::OptimizationResult> cache_lookup(const core::HardwareProfile& hw, const core::ModelInfo& model) {
  const auto key = cache_key(hw, model.path);
  if (!key) return std::nullopt;
  const auto file = cache_file(*key);
  if (!file) return std::nullopt;
  const auto text = platform::read_kept_file(*file, kMaxEntryBytes);
  if (!text) return std::nullopt;
  return parse_cached_result(*text);
}

core::Result<void> cache_store(const core::HardwareProfile& hw, const core::ModelInfo& model,
                               const core::OptimizationResult& result) {
  const auto key = cache_key(hw, model.path);
  if (!key) return core::fail("could not compute cache key");
  const auto file = cache_file(*key);
  if (!file) return core::fail("could not resolve cache directory");
  // created_at is the moment of the store, not of the measurement.
  return platform::write_kept_file(*file, cached_result_json(result, model.path, seconds_since_epoch()));
}

}  // namespace quenrith::optimizer
