#include "runtime/tensorrt.hpp"

#include <initializer_list>

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "core/runtime_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "hardware/gpu/nvidia.hpp"
#include "hardware/unsigned_decimal.hpp"
#include "platform/path_lookup.hpp"
#include "runtime/adapter_support.hpp"
#include "runtime/extract_number.hpp"

namespace quenrith::runtime {
namespace {

constexpr std::string_view kProgram = "trtexec";
constexpr std::string_view kInstallHint = "install NVIDIA TensorRT from https://developer.nvidia.com/tensorrt";
// Compared with the major number alone: 6.1 is refused, 7.0 and 7.5 pass.
constexpr std::uint32_t kMinimumMajor = 7;

// The first line containing every marker, if any.
std::optional<std::string_view> first_line_with(std::string_view output, std::initializer_list<std::string_view> markers) {
  for (std::string_view line : core::split_lines(output)) {
    bool all = true;
    // Each marker is searched for from the start of the line, so their order within it does not
    // matter.
    for (std::string_view marker : markers) all = all && line.find(marker) != std::string_view::npos;
    if (all) return line;
  }
  return std::nullopt;
}

// The first white-space-separated piece after the first `marker` of `line`.
std::optional<std::string_view> first_piece_after(std::string_view line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  // Any amount of spacing after the marker is accepted: for "Throughput:   812.4 inf/sec" the
  // piece is "812.4". A marker at the very end of the line leaves no pieces.
  const auto pieces = core::split_white_space(line.substr(at + marker.size()));
  if (pieces.empty()) return std::nullopt;
  return pieces.front();
}

}  // namespace

core::Result<void> TensorRtAdapter::initialize(const core::RuntimeConfig& config) {
  auto path = platform::find_in_path(kProgram);
  if (!path) return core::fail(core::RuntimeError(core::NotInstalled{std::string(kProgram), std::string(kInstallHint)}));
  // An absent capability means unknown, not too old, so it does not stop initialization.
  if (const auto capability = query_compute_capability(); capability && capability->first < kMinimumMajor) {
    return core::fail(core::RuntimeError(core::UnsupportedConfiguration{
        fmt::format("TensorRT requires compute capability \u2265 7.0, found {}.x", capability->first)}));
  }
  // Comes last, so a call that fails above records neither the program nor the config.
  record_tool(std::move(*path), config);
  return {};
}

core::Result<void> TensorRtAdapter::load_model(const core::ModelInfo& model) {
  if (auto accepted = require_format(model, core::ModelFormat::ONNX, "TensorRT"); !accepted) return accepted;
  if (auto present = require_model_file(model); !present) return present;
  // Recorded only after both checks, so a rejected model does not replace one recorded earlier.
  record_model(model);
  return {};
}

core::Result<core::BenchmarkResult> TensorRtAdapter::run_inference(std::string_view /*prompt*/) const {
  auto command = ready_command();
  // Must precede the next line, which dereferences the stored config and model.
  if (!command) return core::fail(command.error());
  command->args = trtexec_args(*config(), *model());
  auto run = run_bounded(std::move(*command));
  if (!run) return inference_failed(run.error().message());
  // Tested before any parsing, so figures printed by a run that then failed are not reported as a
  // result.
  if (!run->result.success()) return unsuccessful_run(kProgram, *run);

  const std::string output = core::lossy_utf8(run->result.stdout_bytes);
  const auto throughput = parse_throughput(output);
  if (!throughput) return inference_failed("could not parse throughput from trtexec output");
  const auto latency = parse_latency(output);
  if (!latency) return inference_failed("could not parse latency from trtexec output");
  // A memory value of 0 therefore means that no readable figure was printed, not that the engine
  // used no memory.
  return core::BenchmarkResult{*throughput, *latency, parse_memory(output).value_or(0)};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> query_compute_capability() {
  platform::Command command;
  command.program = "nvidia-smi";  // resolved through PATH when the child starts
  command.args = {"--query-gpu=compute_cap", "--format=csv,noheader"};
  auto run = run_bounded(std::move(command));
  if (!run || !run->result.success()) return std::nullopt;
  return parse_compute_capability(core::lossy_utf8(run->result.stdout_bytes));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_compute_capability(std::string_view output) {
  const auto lines = core::split_lines(output);
  // With several GPUs there is one line for each, and only the first counts: "8.6\n7.5" gives (8,
  // 6).
  if (lines.empty()) return std::nullopt;
  const auto capability = hardware::gpu::parse_compute_cap(core::trim(lines.front()));
  if (!capability) return std::nullopt;
  return std::pair{capability->major, capability->minor};
}

std::string_view quant_to_flag(core::QuantizationStrategy quantization) {
  using core::QuantizationStrategy;
  switch (quantization) {
    case QuantizationStrategy::Int8:
    case QuantizationStrategy::Int4: return "--int8";
    case QuantizationStrategy::F16:
    case QuantizationStrategy::Q8_0:
    case QuantizationStrategy::Q4_K_M:
    case QuantizationStrategy::Q4_0:
    case QuantizationStrategy::Q6_K:
    case QuantizationStrategy::Q5_K_M:
    case QuantizationStrategy::Q3_K_M:
    case QuantizationStrategy::Q4_K_S:
    case QuantizationStrategy::IQ4_XS:
    case QuantizationStrategy::IQ4_NL:
    case QuantizationStrategy::IQ3_M:
    case QuantizationStrategy::Q4_K_M_imatrix:
    case QuantizationStrategy::Q4_K_S_imatrix:
    case QuantizationStrategy::Q3_K_M_imatrix: return "--fp16";
  }
  return "--fp16";
}

std::vector<std::string> trtexec_args(const core::RuntimeConfig& config, const core::ModelInfo& model) {
  // The flag follows the quantization of the config, not anything stored with the model. Option
  // and path form one argument, so a space in the path does not split it.
  return {"--onnx=" + core::display_path(model.path),
          std::string(quant_to_flag(config.quantization)),
          "--memPoolSize=workspace:4096",
          "--iterations=10",
          "--warmUp=2000",
          "--duration=0"};
}

std::optional<double> parse_throughput(std::string_view output) {
  const auto line = first_line_with(output, {"Throughput:"});
  if (!line) return std::nullopt;
  const auto piece = first_piece_after(*line, "Throughput:");
  return piece ? core::parse_f64(*piece) : std::nullopt;
}

std::optional<double> parse_latency(std::string_view output) {
  // A "Latency:" line without "mean" is passed over, and the search goes on to a later line that
  // has both.
  const auto line = first_line_with(output, {"Latency:", "mean"});
  if (!line) return std::nullopt;
  auto piece = first_piece_after(*line, "mean =");
  if (!piece) return std::nullopt;
  // In "mean = 1.4 ms, median = 1.3 ms" the piece is already "1.4". Where the comma touches the
  // number, as in "mean = 1.4, median", the piece is "1.4," and the comma has to go before
  // parsing.
  std::string_view number = *piece;
  while (number.ends_with(',')) number.remove_suffix(1);
  return core::parse_f64(number);
}

std::optional<std::uint64_t> parse_memory(std::string_view output) {
  const auto line = first_line_with(output, {"GPU Memory:"});
  if (!line) return std::nullopt;
  // For "GPU Memory: 512 MiB" the piece is "512". The unit is neither checked nor converted, so
  // the number is passed on in whatever unit the line uses.
  const auto piece = first_piece_after(*line, "GPU Memory:");
  return piece ? hardware::parse_u64(*piece) : std::nullopt;
}

}  // namespace quenrith::runtime
