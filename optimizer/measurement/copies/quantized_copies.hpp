// Quantised copies of a GGUF model: made once with llama-quantize into the cache, so that every
// quantisation a measurement names is the one that ran.
//
// A copy lives in {home}/.brimlow/cache/quants/{source cache key}/{type}.gguf, the type being
// llama-quantize's word (q4_k_m, ...); a copy made with an importance matrix is
// {type}-imatrix-{matrix key}.gguf (importance_matrix.hpp), so a plain copy and one of each matrix
// are kept apart. It is written under a temporary name and renamed into
// place only when llama-quantize succeeded, with a manifest of what was written; later calls
// reuse a copy only while it matches its manifest. Before quantising, the free space of the cache's file system must cover the
// expected size plus a margin. Blocks while llama-quantize runs; its output is captured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/edition.hpp"
#include "core/enums.hpp"
#include "core/error.hpp"
#include "optimizer/measurement/copies/copy_manifest.hpp"

namespace quenrith::optimizer {

// 8 × file bytes / parameters: what the source file spends per weight (metadata included);
// absent without a parameter count.
std::optional<double> source_bits_per_weight(std::uint64_t file_bytes, std::optional<std::uint64_t> params);

// Would `quantization` claim more precision than the source has? Converting up invents nothing:
// an F16 copy of a Q4 file is no better than the Q4 file. A 10 % allowance covers the metadata.
bool finer_than_source(core::QuantizationStrategy quantization, double source_bits);

// Is the source itself stored at `quantization`, so that it can be measured as it is? Only F16
// is told apart this way (14 to 18 bits per weight): the smaller kinds overlap too closely.
bool stored_as(core::QuantizationStrategy quantization, double source_bits);

struct QuantizedCopy {
  std::filesystem::path path;
  bool reused = false;               // found from an earlier call, and checked against its manifest
  bool checked_whole = false;        // every byte is the copy written: made now, or checked whole
  std::string replaced_because;      // why a copy found under the name was not trusted, else empty
};

// The importance matrix a copy is made with: its file, and the key its copies are named by.
struct CopyMatrix {
  std::filesystem::path file;
  std::string key;
};

// Where the copy of `quantization` lives in `directory`; `matrix_key` names a matrix kind's copy.
std::filesystem::path copy_path(const std::filesystem::path& directory, core::QuantizationStrategy quantization,
                                const std::optional<std::string>& matrix_key);

// The copy's directory for a source with cache key `key`; absent without a home directory.
std::optional<std::filesystem::path> quantized_copy_directory(const std::string& key);

// `reuse` false makes the copy again even when a trusted one is there (a call told not to use
// the cache). A copy found but not trusted at `depth` (copy_manifest.hpp) is removed and made
// again; the digest of a copy made now is taken as llama-quantize leaves it.
// A kind made with an importance matrix needs `matrix`.
// Errors: free space short ("not enough free disk space in '{dir}' for the {type} copy: {free}
// MB free, about {needed} MB needed"), the directory not writable, a matrix kind without a matrix,
// or llama-quantize's failure.
core::Result<QuantizedCopy> quantized_copy(const std::filesystem::path& source, core::QuantizationStrategy quantization,
                                           const std::filesystem::path& directory, std::uint64_t expected_bytes,
                                           const core::Edition& edition, bool reuse,
                                           CopyCheckDepth depth = CopyCheckDepth::Identity,
                                           const std::optional<CopyMatrix>& matrix = std::nullopt);

// Whether `directory` holds a copy of `quantization` (made with the matrix of `matrix_key`) that
// would be reused as it is.
bool trusted_copy_in(const std::filesystem::path& directory, core::QuantizationStrategy quantization,
                     const std::optional<std::string>& matrix_key = std::nullopt);

// Removes the partial copies left in `directory` by writers that were killed; returns them. The
// caller holds the model's lock (model_lock.hpp), which every writer of a copy holds, so no
// partial file there has a writer left.
std::vector<std::filesystem::path> remove_orphan_partials(const std::filesystem::path& directory);

}  // namespace quenrith::optimizer
