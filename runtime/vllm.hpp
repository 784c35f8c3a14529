// VllmAdapter: benchmarks a model with the vLLM Python package, through `python3 -c` and a short
// benchmark program of the adapter's own.
//
// `initialize` finds `python3` and checks that `import vllm` works. `run_inference` fills the
// program with the model path, a data type and the prompt, each escaped as the body of a Python
// string literal (python_literal.hpp), so no path or prompt can change the program. The program
// loads the model (maximum length 512), times the generation of at most 50 tokens and prints one
// JSON line {"tokens": N, "elapsed_s": S, "tps": R} as its last line of standard output; on an
// exception it prints {"error": ...} on standard error and exits 1.
//
// The program path, config and model, and the state rules, as in tool_adapter.hpp; one thread
// at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/enums.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "runtime/tool_adapter.hpp"

namespace quenrith::runtime {

class VllmAdapter final : public ToolAdapter {
 public:
  core::Result<void> initialize(const core::RuntimeConfig& config) override;
  core::Result<void> load_model(const core::ModelInfo& model) override;
  core::Result<core::BenchmarkResult> run_inference(std::string_view prompt) const override;
};

// "float8_e4m3fn" for Q8_0 and Int8, "float16" for the others.
std::string_view vllm_dtype(core::QuantizationStrategy quantization);

// The benchmark program with its three values in place.
std::string vllm_program(std::string_view model_path, std::string_view dtype, std::string_view prompt);

// (tokens per second, whole generation time in ms) from the program's standard output: the
// whole text when it is one JSON value, else its last line that is a JSON object (vLLM logs
// to standard output before the report). The object needs numbers `tps` > 0 and `elapsed_s`
// > 0; absent otherwise.
std::optional<std::pair<double, double>> parse_vllm_output(std::string_view text);

}  // namespace quenrith::runtime
