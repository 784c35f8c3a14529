// The Ollama bundle: a directory holding model.gguf, a Modelfile carrying the chosen thread and
// GPU-layer counts (and a measurement's batch, context and server settings), and metadata.json
// with the whole optimisation result.
//
// `export_ollama` creates the directory (and its parents), resolves the GGUF source
// (gguf_source.hpp: an ONNX model is converted straight into the directory), copies it to
// model.gguf unless it already is that file, then writes the Modelfile and metadata.json,
// replacing earlier files. The first failing step ends the call with its error; whatever was
// written before stays. Nothing starts Ollama: the manifest only lists the commands to run.
//
// The Modelfile's values are integers, a fixed model name and comments whose control characters
// are spaces, so no value can add a line or a directive of its own. Runs on the caller's thread; safe to call from several threads for
// different directories.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "core/records.hpp"

namespace quenrith::exporter {

struct ExportManifest {
  std::filesystem::path output_dir;       // as passed in
  std::filesystem::path modelfile_path;   // output_dir / "Modelfile"
  std::filesystem::path model_gguf_path;  // output_dir / "model.gguf"
  // "ollama create mymodel -f {modelfile_path, quoted for the shell}", then "ollama run mymodel".
  std::vector<std::string> ollama_commands;
};

// The context a Modelfile sets unless a measured workload needs more.
inline constexpr std::uint32_t kModelfileContext = 4096;

// What a measurement chose beyond the threads and GPU layers, in Ollama's terms: the context its
// requests need, the batch prompts are processed in, and what Ollama takes from its server's
// environment rather than from a Modelfile (flash attention, the KV cache's type), which the
// Modelfile names in a comment.
struct ModelfileTuning {
  std::uint32_t context = kModelfileContext;  // raised to kModelfileContext when below it
  std::uint32_t batch = 512;
  std::optional<bool> flash_attention;  // absent: the server decides
  std::string kv_cache_type = "f16";
};

// The PARAMETER lines: num_thread, num_gpu and num_ctx; with a tuning, num_batch and a comment
// "# server settings: OLLAMA_FLASH_ATTENTION=1 OLLAMA_KV_CACHE_TYPE=f16" (flash attention only
// when set). Each line ends with a newline; no value can end a line early.
std::string modelfile_parameters(std::uint32_t threads, std::uint32_t gpu_layers,
                                 const std::optional<ModelfileTuning>& tuning);

// The Modelfile text: FROM ./model.gguf, the parameters above for the result's configuration
// (num_ctx 4096 without a tuning) and a trailer naming the product, then each note as a comment
// line ("# note: "), each line ended by a newline. A note's control characters become spaces, so
// that no note can end its comment and start a directive.
std::string build_modelfile(const core::OptimizationResult& result, const core::Edition& edition,
                            const std::vector<std::string>& notes = {},
                            const std::optional<ModelfileTuning>& tuning = std::nullopt);

// `notes` (what the result cost in quality, for one) go into the Modelfile as comments, and the
// tuning of a measured result into its parameters.
core::Result<ExportManifest> export_ollama(const core::OptimizationResult& result,
                                           const std::filesystem::path& model_path,
                                           const std::filesystem::path& output_dir, const core::Edition& edition,
                                           const std::vector<std::string>& notes = {},
                                           const std::optional<ModelfileTuning>& tuning = std::nullopt);

}  // namespace quenrith::exporter
