// OllamaAdapter: benchmarks a model through `ollama run TAG PROMPT --verbose`.
//
// The tag is derived from the model's file name; the adapter neither creates nor imports an
// Ollama model, it only names one. `--verbose` makes ollama print its statistics on standard
// error, the prompt-processing lines ("prompt eval rate", "prompt eval duration") before the
// generation lines ("eval rate", "eval duration"); the generation lines are read.
//
// The program path, config and model, and the state rules, as in tool_adapter.hpp; one thread
// at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/records.hpp"
#include "runtime/tool_adapter.hpp"

namespace quenrith::runtime {

class OllamaAdapter final : public ToolAdapter {
 public:
  core::Result<void> initialize(const core::RuntimeConfig& config) override;
  core::Result<void> load_model(const core::ModelInfo& model) override;
  core::Result<core::BenchmarkResult> run_inference(std::string_view prompt) const override;

  const std::optional<std::string>& model_tag() const { return model_tag_; }

 private:
  std::optional<std::string> model_tag_;
};

// The file name without its last extension (a leading "." alone is no extension), lower-cased,
// every character that is not a letter or digit replaced by "-", one for one: "model.q4.gguf"
// gives "model-q4", ".hidden" gives "-hidden". "model" when there is no file name or it is not
// valid UTF-8.
std::string derive_model_tag(const std::filesystem::path& path);

// (tokens per second, latency in ms). The rate is the number before "tokens/s" on the first
// line labelled exactly "eval rate"; the latency is the first "eval duration" line's last piece
// without trailing "s", read as seconds, when that parses, else 1000 / rate.
std::optional<std::pair<double, double>> parse_ollama_timings(std::string_view output);

}  // namespace quenrith::runtime
