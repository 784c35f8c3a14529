// The importance matrix of a GGUF model: one pass of llama-imatrix over a calibration text, which
// records how much each weight's column contributes to the activations, so that llama-quantize
// (--imatrix) spends the bits where they count. Computed once per model, text and build, and kept
// beside the model's copies as "imatrix-{key}.gguf" with a manifest (copy_manifest.hpp), so it is
// trusted only while it is the file the tool wrote.
//
// The key covers the model's SHA-256, the calibration text's, the context the text is read at and
// the first line of `llama-imatrix --version`: another build may weigh the activations otherwise.
// The copies made with a matrix carry its key in their names, so a copy of another matrix is
// never taken for one of this. Blocks while llama-imatrix runs; its output is captured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/edition.hpp"
#include "core/error.hpp"

namespace quenrith::optimizer {

inline constexpr std::string_view kImatrixTool = "llama-imatrix";
// Tokens per chunk the calibration text is read at, at most: llama-imatrix's own default.
inline constexpr std::uint32_t kMostMatrixContext = 512;
// The fewest: below this a chunk holds too little context for the activations to be typical.
inline constexpr std::uint32_t kLeastMatrixContext = 32;

// What a matrix is computed from, and the key that names it.
struct MatrixRecipe {
  std::filesystem::path model;
  std::filesystem::path calibration;
  std::uint32_t context = kMostMatrixContext;
  std::uint32_t threads = 1;
  std::string key;  // 16 hexadecimal characters
  // Across servers, where the source's layers run (--rpc, -ngl); empty: this machine. Not part
  // of the key: the matrix is the same wherever it is computed.
  std::vector<std::string> placement_args = {};
};

// The context a calibration text of `text_bytes` is read at: the largest power of two for which
// the text holds two chunks (llama-imatrix's least) at a generous 6 bytes per token, at most
// kMostMatrixContext and the model's own context; absent below kLeastMatrixContext.
std::optional<std::uint32_t> matrix_context(std::uint64_t text_bytes, std::optional<std::uint32_t> model_context);

// The recipe: digests both files and asks llama-imatrix for its version. Errors: llama-imatrix
// not found ("llama-imatrix not found — install llama.cpp to make copies with an importance
// matrix"), a file that cannot be digested, a calibration text too short ("the calibration text
// '{path}' is too short for an importance matrix: {n} bytes").
core::Result<MatrixRecipe> matrix_recipe(const std::filesystem::path& model, const std::filesystem::path& calibration,
                                         std::uint64_t calibration_bytes, std::optional<std::uint32_t> model_context,
                                         std::uint32_t threads);

// The matrix's file in a copy directory.
std::filesystem::path matrix_file(const std::filesystem::path& directory, const MatrixRecipe& recipe);

struct ImportanceMatrix {
  std::filesystem::path path;
  bool reused = false;
  double seconds = 0.0;  // llama-imatrix's run, when made now
  std::string replaced_because;  // why a matrix found under its name was not trusted, else empty
};

// Makes the matrix in `directory`, or reuses the trusted one there (`reuse` false: makes it
// again). Errors: the directory not writable, llama-imatrix failing (its exit status and the
// lines it said went wrong), timing out, or writing no matrix.
core::Result<ImportanceMatrix> importance_matrix(const MatrixRecipe& recipe, const std::filesystem::path& directory,
                                                 bool reuse);

}  // namespace quenrith::optimizer
