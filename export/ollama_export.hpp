// The Ollama bundle: a directory holding model.gguf, a Modelfile carrying the chosen thread and
// GPU-layer counts, and metadata.json with the whole optimisation result.
//
// `export_ollama` creates the directory (and its parents), resolves the GGUF source
// (gguf_source.hpp: an ONNX model is converted straight into the directory), copies it to
// model.gguf unless it already is that file, then writes the Modelfile and metadata.json,
// replacing earlier files. The first failing step ends the call with its error; whatever was
// written before stays. Nothing starts Ollama: the manifest only lists the commands to run.
//
// The Modelfile's values are two integers and a fixed model name, so no value can add a line or
// a directive of its own. Runs on the caller's thread; safe to call from several threads for
// different directories.
#pragma once

#include <filesystem>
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

// The Modelfile text: FROM ./model.gguf, num_thread and num_gpu from the result's configuration,
// num_ctx 4096 and a trailer naming the product, then each note as a comment line ("# note: "),
// each line ended by a newline. A note's control characters become spaces, so that no note can
// end its comment and start a directive.
std::string build_modelfile(const core::OptimizationResult& result, const core::Edition& edition,
                            const std::vector<std::string>& notes = {});

// `notes` (what the result cost in quality, for one) go into the Modelfile as comments.
core::Result<ExportManifest> export_ollama(const core::OptimizationResult& result,
                                           const std::filesystem::path& model_path,
                                           const std::filesystem::path& output_dir, const core::Edition& edition,
                                           const std::vector<std::string>& notes = {});

}  // namespace quenrith::exporter
