// run_command: the command lines that run a chosen llama.cpp configuration, as a user types
// them, and the Ollama Modelfile parameters that set the same.
//
// llama-server and llama-cli take the same flags: the model, threads for generation and for
// the prompt's batches, the context, GPU layers, flash attention, the micro-batch and the KV
// cache's types. The text form quotes every argument a POSIX shell would split or expand, so a
// model path with spaces or quotes runs as it is. Ollama's Modelfile takes threads, context, GPU
// layers and batch as PARAMETER lines; flash attention and the cache type are its server's
// settings (OLLAMA_FLASH_ATTENTION, OLLAMA_KV_CACHE_TYPE), named in a comment (the export's
// Modelfile writes the same, ollama_export.hpp). Drafting (speculative decoding) is in both
// command lines; Ollama has no setting for it, which the Modelfile says in a comment, and none
// for a model split across machines (--rpc, --tensor-split) either. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "export/ollama_export.hpp"
#include "optimizer/workload/llama_knobs.hpp"
#include "runtime/drafting.hpp"

namespace quenrith::optimizer {

struct RunSettings {
  std::filesystem::path model;
  std::uint32_t threads = 1;
  std::uint32_t batch_threads = 1;
  std::uint32_t context = 0;
  std::uint32_t gpu_layers = 0;
  LlamaKnobs knobs;
  runtime::Drafting drafting{};  // the speculative decoding flags both tools take (drafting.hpp)
  std::string rpc = {};  // the servers a split model runs across (--rpc), with the knobs' placement
};

// `program` ("llama-server", "llama-cli", ...) and its arguments.
std::vector<std::string> llama_run_args(std::string_view program, const RunSettings& settings);

// The arguments as one line a POSIX shell runs as given.
std::string shell_line(const std::vector<std::string>& args);

// The settings in Ollama's terms, for a Modelfile.
exporter::ModelfileTuning ollama_tuning(const RunSettings& settings);

// The Modelfile's PARAMETER lines and server-settings comment for the settings.
std::string modelfile_parameters(const RunSettings& settings);

}  // namespace quenrith::optimizer
