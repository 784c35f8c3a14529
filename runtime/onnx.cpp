/*
 * Benchmarks a model by running a Python helper script as a child process and turning its JSON
 * reply into a result. initialize locates python3 and the script and tries them out, load_model
 * keeps the model, and run_inference needs both to have succeeded before it sends onnx_request to
 * the script and hands the output to parse_onnx_output. State is stored only after the checks
 * pass, so a failed call leaves what was there before.
 */
#include "runtime/onnx.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "core/record_json.hpp"
#include "core/runtime_error.hpp"
#include "core/text.hpp"
#include "platform/path_lookup.hpp"
#include "runtime/adapter_support.hpp"
#include "runtime/script_location.hpp"
#include "platform/time_bound.hpp"

namespace quenrith::runtime {
namespace {

constexpr std::string_view kRunnerScript = "onnx_runner.py";
constexpr std::string_view kInstallHint = "install Python 3 and onnxruntime (pip install onnxruntime)";
// Sent in place of the caller's prompt, whose wording and length therefore have no effect on the
// run.
constexpr int kPromptTokens = 50;

std::unexpected<core::Error> not_installed(std::string_view binary) {
  return core::fail(core::RuntimeError(core::NotInstalled{std::string(binary), std::string(kInstallHint)}));
}

// Takes integers as well as fractions, so a latency of 3 reads as 3.0; true and "3" are not JSON
// numbers and give nothing.
std::optional<double> json_float(const core::JsonValue& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// A non-negative JSON integer that fits in 64 bits.
std::optional<std::uint64_t> json_u64(const core::JsonValue& value) {
  // Tried first because values above the int64_t maximum, up to 18446744073709551615, would not
  // survive the signed read below. -1 and 512.5 match neither branch.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// Takes an object, ignoring extra members, or an array of exactly three values. One missing or
// mistyped value voids the whole reply, so no partial result gets out. The pointers refer into
// `reply` and are read before it can go away.
std::optional<core::BenchmarkResult> success_reply(const core::JsonValue& reply) {
  const core::JsonValue* rate = nullptr;
  const core::JsonValue* latency = nullptr;
  const core::JsonValue* memory = nullptr;
  if (reply.is_object()) {
    const auto member = [&](const char* key) -> const core::JsonValue* {
      const auto found = reply.find(key);
      return found == reply.end() ? nullptr : &*found;
    };
    rate = member("tokens_per_sec");
    latency = member("latency_ms");
    memory = member("peak_memory_mb");
  } else if (reply.is_array() && reply.size() == 3) {
    rate = &reply[0];
    latency = &reply[1];
    memory = &reply[2];
  }
  if (rate == nullptr || latency == nullptr || memory == nullptr) return std::nullopt;
  const auto tokens_per_sec = json_float(*rate);
  const auto latency_ms = json_float(*latency);
  const auto peak_memory_mb = json_u64(*memory);
  if (!tokens_per_sec || !latency_ms || !peak_memory_mb) return std::nullopt;
  return core::BenchmarkResult{*tokens_per_sec, *latency_ms, *peak_memory_mb};
}

// Only a string counts: {"error":42} gives nothing, and parse_onnx_output then reports the reply
// as unparseable.
std::optional<std::string> error_reply(const core::JsonValue& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto error = reply.find("error");
  if (error == reply.end() || !error->is_string()) return std::nullopt;
  return error->get<std::string>();
}

}  // namespace

std::optional<std::filesystem::path> OnnxAdapter::find_runner() const {
  return find_helper_script(edition_, kRunnerScript, ScriptKind::Benchmark);
}

// The order decides which problem is named when several apply: python3 first, then the script,
// then the package.
core::Result<void> OnnxAdapter::initialize(const core::RuntimeConfig& config) {
  const auto python = platform::find_in_path("python3");
  if (!python) return not_installed("python3");
  auto runner = find_runner();
  if (!runner) return not_installed(kRunnerScript);

  platform::Command check;
  check.program = python->string();
  check.args = {runner->string(), "--check"};
  // A probe, not a step the user watches: it reads nothing and its words are not theirs to see
  // (nor may it wait on their terminal). Its verdict is the exit status alone.
  check.stdin_mode = platform::Input::Empty;
  check.stdout_mode = platform::Output::Capture;
  check.stderr_mode = platform::Output::Capture;
  auto run = run_bounded(std::move(check));
  if (!run) return core::fail(core::RuntimeError(core::InitializationFailed{run.error().message()}));
  // Has to come before the success test below, which reads an unsuccessful check as a missing
  // package; a slow start would otherwise be reported as one.
  if (run->result.termination == platform::Termination::TimedOut) {
    return core::fail(core::RuntimeError(
        core::InitializationFailed{platform::timed_out_reason(fmt::format("{} --check", kRunnerScript), run->limit)}));
  }
  if (!run->result.success()) return not_installed("onnxruntime (python package)");

  runner_path_ = std::move(runner);
  config_ = config;
  return {};
}

// Does not depend on initialize, so either may be called first. A refused model leaves the
// previously loaded one in place, and a later run uses that one.
core::Result<void> OnnxAdapter::load_model(const core::ModelInfo& model) {
  if (auto accepted = require_format(model, core::ModelFormat::ONNX, "OnnxAdapter"); !accepted) return accepted;
  if (auto present = require_model_file(model); !present) return present;
  model_ = model;
  return {};
}

// Starts a fresh child for each call and changes no member. When both preconditions fail, the
// missing initialization is the one reported.
core::Result<core::BenchmarkResult> OnnxAdapter::run_inference(std::string_view /*prompt*/) const {
  if (!runner_path_ || !config_) return adapter_not_initialized();
  if (!model_) return model_not_loaded();

  platform::Command command;
  command.program = "python3";  // resolved through PATH when the child starts
  command.args = {runner_path_->string()};
  command.stdin_mode = platform::Input::Bytes;
  command.stdin_bytes = onnx_request(*config_, *model_);
  auto run = run_bounded(std::move(command));
  if (!run) return inference_failed(run.error().message());
  // Judged before the output is read: a reply printed by a script that then exits non-zero is not
  // used.
  if (!run->result.success()) return unsuccessful_run(kRunnerScript, *run);
  return parse_onnx_output(decoded_trimmed(run->result.stdout_bytes));
}

// Changes no member, so the script path, config and model stay available to a later run.
core::Result<void> OnnxAdapter::teardown() { return {}; }

// Any non-zero gpu_layers, be it 1 or 33, selects CUDA; the number itself is not sent. The keys
// are assigned in alphabetical order, so the text is the same whether the JSON object sorts its
// members or keeps insertion order.
std::string onnx_request(const core::RuntimeConfig& config, const core::ModelInfo& model) {
  core::JsonValue request = core::JsonValue::object();
  request["batch_size"] = config.batch_size;
  request["execution_provider"] = config.gpu_layers != 0 ? "CUDAExecutionProvider" : "CPUExecutionProvider";
  request["model_path"] = core::display_path(model.path);
  request["prompt_tokens"] = kPromptTokens;
  request["threads"] = config.threads;
  return core::write_json(request, core::JsonLayout::Compact);
}

// Success is tried first, so complete figures win over an "error" member beside them. With a
// peak_memory_mb of -1 the figures are void and the error text is reported instead. Text that is
// not JSON ends in the same message as JSON of the wrong shape.
core::Result<core::BenchmarkResult> parse_onnx_output(std::string_view json_str) {
  if (auto reply = core::parse_json(json_str)) {
    if (auto result = success_reply(*reply)) return *result;
    if (auto error = error_reply(*reply)) return inference_failed(core::output_excerpt(*error));
  }
  return inference_failed(fmt::format("unparseable onnx_runner output: {}", core::output_excerpt(json_str)));
}

}  // namespace quenrith::runtime
