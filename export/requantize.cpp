#include "export/requantize.hpp"

#include <string>

#include <fmt/format.h>

#include "core/failure_excerpt.hpp"
#include "core/quantization_kinds.hpp"
#include "core/records.hpp"
#include "platform/file_write.hpp"
#include "platform/path_lookup.hpp"
#include "platform/process.hpp"
#include "platform/time_bound.hpp"

namespace quenrith::exporter {
namespace {

constexpr std::string_view kTool = "llama-quantize";

}  // namespace

std::string_view quant_to_llama_quantize_type(core::QuantizationStrategy quantization) {
  switch (quantization) {
    case core::QuantizationStrategy::F16: return "f16";
    case core::QuantizationStrategy::Q8_0: return "q8_0";
    case core::QuantizationStrategy::Q4_K_M: return "q4_k_m";
    case core::QuantizationStrategy::Q4_0: return "q4_0";
    case core::QuantizationStrategy::Int8: return "q8_0";
    case core::QuantizationStrategy::Int4: return "q4_0";
    case core::QuantizationStrategy::Q6_K: return "q6_k";
    case core::QuantizationStrategy::Q5_K_M: return "q5_k_m";
    case core::QuantizationStrategy::Q3_K_M: return "q3_k_m";
    case core::QuantizationStrategy::Q4_K_S: return "q4_k_s";
    case core::QuantizationStrategy::IQ4_XS: return "iq4_xs";
    case core::QuantizationStrategy::IQ4_NL: return "iq4_nl";
    case core::QuantizationStrategy::IQ3_M: return "iq3_m";
    // The matrix is given apart (--imatrix); the kind is the twin's.
    case core::QuantizationStrategy::Q4_K_M_imatrix:
    case core::QuantizationStrategy::Q4_K_S_imatrix:
    case core::QuantizationStrategy::Q3_K_M_imatrix:
      return quant_to_llama_quantize_type(core::plain_kind(quantization));
  }
  return "f16";
}

core::Result<void> quantize_gguf(const std::filesystem::path& input, const std::filesystem::path& output,
                                 core::QuantizationStrategy quantization, const core::Edition& edition) {
  return quantize_gguf(input, output, quantization, edition, platform::Output::Inherit);
}

core::Result<void> quantize_gguf(const std::filesystem::path& input, const std::filesystem::path& output,
                                 core::QuantizationStrategy quantization, const core::Edition& edition,
                                 platform::Output tool_output, const std::optional<std::filesystem::path>& imatrix) {
  if (core::needs_importance_matrix(quantization) && !imatrix) {
    return core::fail(fmt::format("the {} copy is made with an importance matrix, and none was given",
                                  core::to_text(quantization)));
  }
  if (!platform::find_in_path(kTool)) {
    return core::fail(fmt::format("{} not found \u2014 install llama.cpp to enable model quantization", kTool));
  }
  // The tool truncates its output before it has read its input: the model itself would be lost.
  if (platform::same_file(input, output)) {
    return core::fail(fmt::format("output path '{}' is the input model itself; {} would destroy it",
                                  core::display_path(output), kTool));
  }
  platform::Command command;
  command.program = std::string(kTool);
  // Options go before the paths; the flag lets an already quantised model be converted again.
  // Paths are passed as their bytes: a display form could name another file.
  if (edition.requantize_quantized) command.args.push_back("--allow-requantize");
  if (imatrix) command.args.insert(command.args.end(), {"--imatrix", imatrix->string()});
  command.args.insert(command.args.end(),
                      {input.string(), output.string(), std::string(quant_to_llama_quantize_type(quantization))});
  // The tool reads nothing. Inherited, its progress goes to the caller's terminal; it runs in a
  // process group of its own, where reading the terminal would stop it.
  command.stdin_mode = platform::Input::Empty;
  command.stdout_mode = tool_output;
  command.stderr_mode = tool_output;
  command.time_limit = platform::tool_time_limit();

  auto run = platform::run_process_staged(command);
  if (!run) {
    const bool at_start = run.error().stage == platform::ProcessStage::Start;
    return core::fail(run.error().error.context(
        at_start ? fmt::format("failed to launch {}", kTool) : fmt::format("failed while waiting for {}", kTool)));
  }
  if (run->success()) return {};
  if (run->termination == platform::Termination::TimedOut) {
    return core::fail(platform::timed_out_reason(kTool, *command.time_limit, platform::kToolTimeoutVariable));
  }
  const std::optional<int> code = run->exit_code();
  const std::string message =
      fmt::format("{} exited with code {}", kTool, code ? fmt::format("Some({})", *code) : std::string("None"));
  core::Error failure(edition.requantize_quantized
                          ? message + " (if the source model is already quantized, ensure llama.cpp >= b2606 is installed)"
                          : message);
  // Captured, the tool's own lines say why; the message above stays the first line of the error.
  const std::string said = core::failure_excerpt(run->stderr_bytes);
  if (!said.empty()) return core::fail(core::Error(said).context(failure.message()));
  return core::fail(failure);
}

}  // namespace quenrith::exporter
