#include "runtime/vllm.hpp"

#include <ranges>
#include <vector>

#include <fmt/format.h>

#include "core/failure_excerpt.hpp"
#include "core/json_writer.hpp"
#include "core/record_json.hpp"
#include "core/runtime_error.hpp"
#include "core/text.hpp"
#include "platform/path_lookup.hpp"
#include "runtime/adapter_support.hpp"
#include "runtime/memory_estimate.hpp"
#include "runtime/python_literal.hpp"
#include "platform/time_bound.hpp"

namespace quenrith::runtime {
namespace {

constexpr std::string_view kInstallHint =
    "install Python 3 from https://www.python.org/downloads/ or via your system package manager";

// Each "{}" stands inside a double-quoted literal and receives an escaped body; literal braces of
// the program are doubled for fmt.
constexpr std::string_view kProgram = R"(
import time, json, sys
try:
    from vllm import LLM, SamplingParams
    llm = LLM(model="{}", dtype="{}", max_model_len=512)
    params = SamplingParams(max_tokens=50)
    t0 = time.perf_counter()
    out = llm.generate(["{}"], params)
    elapsed_s = time.perf_counter() - t0
    tokens = sum(len(o.outputs[0].token_ids) for o in out)
    tps = tokens / elapsed_s if elapsed_s > 0 else 0.0
    print(json.dumps({{"tokens": tokens, "elapsed_s": elapsed_s, "tps": tps}}))
except Exception as e:
    print(json.dumps({{"error": str(e)}}), file=sys.stderr)
    sys.exit(1)
)";

// Takes the rate as reported and converts seconds to milliseconds: elapsed_s 4 with tps 12.5 gives
// 12.5 and 4000. Integers count as numbers, but a quoted "12" does not.
std::optional<std::pair<double, double>> figures(const core::JsonValue& report) {
  if (!report.is_object()) return std::nullopt;
  const auto tps = report.find("tps");
  const auto elapsed = report.find("elapsed_s");
  if (tps == report.end() || elapsed == report.end() || !tps->is_number() || !elapsed->is_number()) {
    return std::nullopt;
  }
  const double rate = tps->get<double>();
  const double elapsed_ms = elapsed->get<double>() * 1000.0;
  // Written as a negated comparison so that NaN is refused as well. The program reports a rate of
  // 0.0 when no tokens came back, and that must not pass as a measurement.
  if (!(rate > 0.0) || !(elapsed_ms > 0.0)) return std::nullopt;
  return std::pair{rate, elapsed_ms};
}

}  // namespace

core::Result<void> VllmAdapter::initialize(const core::RuntimeConfig& config) {
  auto python = platform::find_in_path("python3");
  if (!python) return core::fail(core::RuntimeError(core::NotInstalled{"python3", std::string(kInstallHint)}));

  platform::Command check;
  check.program = python->string();
  check.args = {"-c", "import vllm"};
  auto run = run_bounded(std::move(check));
  // An absent run means that python3 could not be run at all, which says nothing about whether
  // vllm is installed.
  if (!run) {
    return core::fail(core::RuntimeError(
        core::InitializationFailed{fmt::format("could not invoke python3 for vLLM check: {}", run.error().message())}));
  }
  // Tested before the exit status, so an import that hangs is reported with its limit and not as a
  // missing package.
  if (run->result.termination == platform::Termination::TimedOut) {
    return core::fail(core::RuntimeError(core::InitializationFailed{fmt::format(
        "could not invoke python3 for vLLM check: {}", platform::timed_out_reason("python3 -c \"import vllm\"", run->limit))}));
  }
  if (!run->result.success()) {
    return core::fail(core::RuntimeError(core::NotInstalled{
        "vllm", fmt::format("install vLLM via `pip install vllm`; python3 said: {}",
                            core::failure_excerpt(run->result.stderr_bytes))}));
  }
  // Recorded last, so each failure above leaves an earlier program and config in place.
  record_tool(std::move(*python), config);
  return {};
}

core::Result<void> VllmAdapter::load_model(const core::ModelInfo& model) {
  if (auto present = require_model_file(model); !present) return present;
  record_model(model);
  return {};
}

core::Result<core::BenchmarkResult> VllmAdapter::run_inference(std::string_view prompt) const {
  auto command = ready_command();
  if (!command) return core::fail(command.error());
  // model() and config() can be dereferenced here because ready_command succeeds only when both
  // are recorded.
  command->args = {"-c", vllm_program(core::display_path(model()->path), vllm_dtype(config()->quantization), prompt)};
  auto run = run_bounded(std::move(*command));
  if (!run) return inference_failed(run.error().message());
  // As in initialize, a time-out is told apart first; the exit status is looked at only for a run
  // that ended by itself.
  if (run->result.termination == platform::Termination::TimedOut) {
    return unsuccessful_run("the vLLM benchmark program", *run);
  }
  if (!run->result.success()) {
    return inference_failed(fmt::format("vLLM inference failed: {}", core::failure_excerpt(run->result.stderr_bytes)));
  }
  const std::string report = decoded_trimmed(run->result.stdout_bytes);
  const auto timings = parse_vllm_output(report);
  if (!timings) return inference_failed(fmt::format("could not parse vLLM JSON output: {}", core::output_excerpt(report)));
  // The report carries no memory figure, so the peak is an estimate from the model and config, not
  // a measurement.
  return core::BenchmarkResult{timings->first, timings->second, estimate_memory_mb(*model(), *config())};
}

std::string_view vllm_dtype(core::QuantizationStrategy quantization) {
  using core::QuantizationStrategy;
  switch (quantization) {
    case QuantizationStrategy::Q8_0:
    case QuantizationStrategy::Int8: return "float8_e4m3fn";
    case QuantizationStrategy::F16:
    case QuantizationStrategy::Q4_K_M:
    case QuantizationStrategy::Q4_0:
    case QuantizationStrategy::Int4:
    case QuantizationStrategy::Q6_K:
    case QuantizationStrategy::Q5_K_M:
    case QuantizationStrategy::Q3_K_M:
    case QuantizationStrategy::Q4_K_S:
    case QuantizationStrategy::IQ4_XS:
    case QuantizationStrategy::IQ4_NL:
    case QuantizationStrategy::IQ3_M:
    case QuantizationStrategy::Q4_K_M_imatrix:
    case QuantizationStrategy::Q4_K_S_imatrix:
    case QuantizationStrategy::Q3_K_M_imatrix: return "float16";
  }
  return "float16";
}

std::string vllm_program(std::string_view model_path, std::string_view dtype, std::string_view prompt) {
  // The arguments fill the placeholders by position: model, data type, prompt. fmt::runtime moves
  // the check of the template to run time, so a single unescaped brace added to kProgram would
  // throw here instead of failing the build.
  return fmt::format(fmt::runtime(kProgram), python_string_body(model_path), python_string_body(dtype),
                     python_string_body(prompt));
}

std::optional<std::pair<double, double>> parse_vllm_output(std::string_view text) {
  // Text that is one JSON value is final, even when it is unusable: "[12, 1]" gives nothing and no
  // line is tried.
  if (auto whole = core::parse_json(text)) return figures(*whole);
  const std::vector<std::string_view> lines = core::split_lines(text);
  // Searched from the end, since log lines may stand on either side of the report. The last object
  // decides alone; if its figures are unusable, earlier lines are not tried.
  for (std::string_view line : std::views::reverse(lines)) {
    auto report = core::parse_json(line);
    if (report && report->is_object()) return figures(*report);
  }
  return std::nullopt;
}

}  // namespace quenrith::runtime
