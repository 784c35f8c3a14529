/*
 * Makes quantised copies of a model with llama-quantize in a cache directory, and decides from
 * names and manifests when an earlier copy will do. The naming function is the meeting point: the
 * reuse query and the making of a copy both go through it, so they look at the same file. A copy
 * is built under a hidden partial name and installed only once complete. A sweep clears the
 * partial files that killed writers left behind.
 */
#include "optimizer/measurement/copies/quantized_copies.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/quantization_kinds.hpp"
#include "core/records.hpp"
#include "core/weights.hpp"
#include "export/requantize.hpp"
#include "optimizer/measurement/copies/copy_manifest.hpp"
#include "platform/disk_space.hpp"
#include "platform/state_files.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;

// The writer and the sweep share this suffix; if they differed, abandoned partial files would stay
// in the cache.
constexpr std::string_view kPartialSuffix = ".partial";

// Room left beside the copy: a tenth of its size, at least 64 MiB, for the file system and the
// tool's own temporary needs.
std::uint64_t with_margin(std::uint64_t bytes) { return bytes + std::max<std::uint64_t>(bytes / 10, 64ull << 20); }

}  // namespace

// For example, 4,000,000,000 bytes over 7,000,000,000 parameters are about 4.57 bits. A count of
// zero is treated as unknown, which also avoids dividing by it.
std::optional<double> source_bits_per_weight(std::uint64_t file_bytes, std::optional<std::uint64_t> params) {
  if (!params || *params == 0) return std::nullopt;
  return 8.0 * static_cast<double>(file_bytes) / static_cast<double>(*params);
}

// With a source of 5 bits the limit is 5.5, so a kind that stores 8 bits is finer and one that
// stores 4.5 is not.
bool finer_than_source(core::QuantizationStrategy quantization, double source_bits) {
  return core::stored_bits_per_weight(quantization) > source_bits * 1.1;
}

bool stored_as(core::QuantizationStrategy quantization, double source_bits) {
  return quantization == core::QuantizationStrategy::F16 && source_bits >= 14.0 && source_bits <= 18.0;
}

// Only works out the path; the directory is created when a copy is made.
std::optional<fs::path> quantized_copy_directory(const std::string& key) {
  const auto directory = platform::cache_directory();
  if (!directory) return std::nullopt;
  return *directory / "quants" / key;
}

// A matrix kind without a key would be named with "none". Both callers here turn that case away
// first, so they never look for or write such a file.
fs::path copy_path(const fs::path& directory, core::QuantizationStrategy quantization,
                   const std::optional<std::string>& matrix_key) {
  const std::string type(exporter::quant_to_llama_quantize_type(quantization));
  if (core::needs_importance_matrix(quantization)) {
    return directory / fmt::format("{}-imatrix-{}.gguf", type, matrix_key.value_or("none"));
  }
  return directory / fmt::format("{}.gguf", type);
}

// Checks identity and head only, so it stays quick on large copies but does not vouch for every
// byte.
bool trusted_copy_in(const fs::path& directory, core::QuantizationStrategy quantization,
                     const std::optional<std::string>& matrix_key) {
  if (core::needs_importance_matrix(quantization) && !matrix_key) return false;
  return check_copy(copy_path(directory, quantization, matrix_key)).state == CopyState::Trusted;
}

core::Result<QuantizedCopy> quantized_copy(const fs::path& source, core::QuantizationStrategy quantization,
                                           const fs::path& directory, std::uint64_t expected_bytes,
                                           const core::Edition& edition, bool reuse, CopyCheckDepth depth,
                                           const std::optional<CopyMatrix>& matrix) {
  const std::string type(exporter::quant_to_llama_quantize_type(quantization));
  // Refused before anything on disk is touched, so an existing copy survives the mistake.
  if (core::needs_importance_matrix(quantization) && !matrix) {
    return core::fail(fmt::format("the {} copy is made with an importance matrix, and none was given",
                                  core::to_text(quantization)));
  }
  const std::optional<std::string> matrix_key = matrix ? std::optional(matrix->key) : std::nullopt;
  const fs::path copy = copy_path(directory, quantization, matrix_key);
  QuantizedCopy result{copy, false, false, {}};
  const CopyCheck check = check_copy(copy, depth);
  if (check.state == CopyState::Trusted && reuse) {
    result.reused = true;
    result.checked_whole = depth == CopyCheckDepth::Whole;
    return result;
  }
  if (check.state == CopyState::Untrusted) result.replaced_because = check.problem;
  // Asked not to reuse, or not to be trusted: the old copy goes before the new one is made.
  if (check.state != CopyState::Missing) remove_copy(copy);

  std::error_code failure;
  fs::create_directories(directory, failure);
  if (failure) {
    return core::fail(core::Error(failure.message()).context(fmt::format("create '{}'", core::display_path(directory))));
  }
  // Measured after the old copy is removed, so the space it held counts as free, and after the
  // directory is created, so there is something to measure. When space is short, the old copy is
  // already gone.
  auto free = platform::free_bytes(directory);
  if (!free) return core::fail(free.error().context(fmt::format("free space of '{}'", core::display_path(directory))));
  // The tenth outweighs the 64 MiB floor above 640 MiB: 4,000,000,000 bytes expected need
  // 4,400,000,000 free, while 100,000,000 need 167,108,864.
  const std::uint64_t needed = with_margin(expected_bytes);
  if (*free < needed) {
    return core::fail(fmt::format("not enough free disk space in '{}' for the {} copy: {} MB free, about {} MB needed",
                                  core::display_path(directory), type, *free / 1'000'000, needed / 1'000'000));
  }
  // A name of this process's own, so that two calls quantising at once never share a file.
  const fs::path partial = directory / fmt::format(".{}.{}{}", copy.stem().string(), ::getpid(), kPartialSuffix);
  // A matrix offered for a plain kind is dropped, because that copy's name carries no key to show
  // that one was used.
  const std::optional<fs::path> matrix_file =
      matrix && core::needs_importance_matrix(quantization) ? std::optional(matrix->file) : std::nullopt;
  auto made = exporter::quantize_gguf(source, partial, quantization, edition, platform::Output::Capture, matrix_file);
  if (!made) {
    fs::remove(partial, failure);
    return core::fail(made.error());
  }
  if (auto installed = install_copy(partial, copy, fmt::format("{} copy", type)); !installed) {
    return core::fail(installed.error());
  }
  // Holds for a copy made in this call whatever depth was asked for, since its manifest was taken
  // from the file just written.
  result.checked_whole = true;
  return result;
}

// A directory that is missing or unreadable gives an empty list instead of an exception.
std::vector<fs::path> remove_orphan_partials(const fs::path& directory) {
  std::vector<fs::path> removed;
  std::error_code failure;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory, failure)) {
    const std::string name = entry.path().filename().string();
    // Matches names such as ".q4_k_m.1234.partial", and also the partial files of importance
    // matrices when they lie in the same directory. Finished copies and their manifests do not
    // start with a dot and are passed over.
    if (!name.starts_with('.') || !name.ends_with(kPartialSuffix)) continue;
    std::error_code ignored;
    // A file that cannot be removed is left out of the list, and the sweep goes on to the next.
    if (fs::remove(entry.path(), ignored)) removed.push_back(entry.path());
  }
  return removed;
}

}  // namespace quenrith::optimizer
