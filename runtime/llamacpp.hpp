// LlamaCppAdapter: benchmarks a GGUF model with llama.cpp's command-line programs.
//
// `initialize` finds the program: `llama-completion` (the non-interactive program of current
// llama.cpp builds) when it is on PATH, else `llama-cli`. Since late 2025 `llama-cli` is an
// interactive chat client that never exits on its own, so `initialize` asks it for its options
// once and picks the flag that makes one run end by itself. `run_inference` generates 50
// tokens with a 512-token context and reads the generation rate from the timing lines, which
// llama.cpp prints on standard error (the chat client prints a one-line summary instead).
//
// The program path, config and model, and the state rules, as in tool_adapter.hpp; one thread
// at a time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "runtime/tool_adapter.hpp"

namespace quenrith::runtime {

class LlamaCppAdapter final : public ToolAdapter {
 public:
  core::Result<void> initialize(const core::RuntimeConfig& config) override;
  core::Result<void> load_model(const core::ModelInfo& model) override;
  core::Result<core::BenchmarkResult> run_inference(std::string_view prompt) const override;

  const std::optional<std::string>& version() const { return version_; }
  // The program's name ("llama-completion" or "llama-cli"), used in messages.
  const std::string& program() const { return program_; }
  // The arguments after the fixed ones that make the run end by itself.
  const std::vector<std::string>& finish_args() const { return finish_args_; }

 private:
  std::optional<std::string> version_;
  std::string program_;
  std::vector<std::string> finish_args_;
};

// What `binary --version` printed (standard output, or standard error where the program prints
// it there), trimmed; absent when it cannot be run.
std::optional<std::string> capture_version(const std::filesystem::path& binary);

// The flags that make `llama-cli` end after one answer, chosen from what its `--help` offers:
// "-st" (single turn) where known, else "-no-cnv" (no conversation), else none (2024 builds,
// which were not interactive).
std::vector<std::string> llama_cli_finish_args(const std::filesystem::path& binary);

// The first four bytes of the file, which must be a regular one (a FIFO is refused, never
// waited on); the error's message is the read failure's text.
core::Result<std::array<std::uint8_t, 4>> read_magic(const std::filesystem::path& path);

// (tokens per second, milliseconds per token) of generation. Reads the first generation timing
// line: one holding "eval time" not preceded by "prompt", and "tokens per second", with any
// prefix (timestamp and level, "common_perf_print:", "llama_perf_context_print:",
// "llama_print_timings:"); numbers may use a decimal comma. Without such a line, the chat
// client's "[ Prompt: ... t/s | Generation: ... t/s ]" line gives the rate, the latency being
// 1000 / rate. A rate that is not finite and positive, or a latency that is negative or not
// finite, is absent.
std::optional<std::pair<double, double>> parse_llama_timings(std::string_view output);

}  // namespace quenrith::runtime
