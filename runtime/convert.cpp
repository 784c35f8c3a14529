/*
 * Drives a Python converter script as a child process and turns its JSON reply into a path or an
 * error. The two public conversions differ only in the script name they hand to convert, which
 * finds the interpreter and the script, builds the request and passes it to run_converter. That
 * function feeds the request to the child, waits, and lets parse_convert_response judge the
 * captured output. No state outlives a call.
 */
#include "runtime/convert.hpp"

#include <fmt/format.h>

#include "core/failure_excerpt.hpp"
#include "core/record_json.hpp"
#include "core/records.hpp"
#include "core/runtime_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/path_lookup.hpp"
#include "platform/process.hpp"
#include "runtime/script_location.hpp"
#include "platform/time_bound.hpp"

namespace quenrith::runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPythonHint = "install Python 3 from https://www.python.org/downloads/";

// A member that is missing or null is absent; any other type than a string is not a response.
bool read_text_member(const core::JsonValue& value, std::optional<std::string>& out) {
  // Null leaves out untouched, so the member stays absent, and still counts as a valid reply.
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

core::Result<fs::path> convert(const fs::path& input, const fs::path& output, const core::Edition& edition,
                               std::string_view script) {
  // The interpreter is looked up first, so a machine lacking both python3 and the script reports
  // NotInstalled.
  const auto python = platform::find_in_path("python3");
  if (!python) return core::fail(core::RuntimeError(core::NotInstalled{"python3", std::string(kPythonHint)}));

  const auto runner = find_runner(edition, fmt::format("python/{}/{}", edition.product, script));
  if (!runner) return core::fail(fmt::format("{} not found — ensure {} is properly installed", script, edition.product));

  core::JsonValue request = core::JsonValue::object();
  request["input_path"] = core::display_path(input);
  request["output_path"] = core::display_path(output);
  return run_converter(*python, *runner, request);
}

}  // namespace

core::Result<fs::path> gguf_to_onnx(const fs::path& input, const fs::path& output, const core::Edition& edition) {
  return convert(input, output, edition, "gguf_to_onnx_runner.py");
}

core::Result<fs::path> onnx_to_gguf(const fs::path& input, const fs::path& output, const core::Edition& edition) {
  return convert(input, output, edition, "onnx_to_gguf_runner.py");
}

std::optional<fs::path> find_runner(const core::Edition& edition, std::string_view workspace_rel_path) {
  const std::size_t slash = workspace_rel_path.rfind('/');
  // python/quenrith/gguf_to_onnx_runner.py is cut to gguf_to_onnx_runner.py; a path without a
  // slash is taken whole.
  const std::string_view script = slash == std::string_view::npos ? workspace_rel_path : workspace_rel_path.substr(slash + 1);
  return find_helper_script(edition, script, ScriptKind::Conversion);
}

std::optional<ConvertResponse> parse_convert_response(std::string_view output) {
  auto value = core::parse_json(output);
  if (!value) return std::nullopt;
  ConvertResponse response;
  if (value->is_object()) {
    for (const auto& [key, member] : value->items()) {
      // A wrongly typed member rejects the whole reply, even when the other member was already
      // read.
      if (key == "output_path" && !read_text_member(member, response.output_path)) return std::nullopt;
      if (key == "error" && !read_text_member(member, response.error)) return std::nullopt;
    }
    return response;
  }
  // The size is tested before indexing, so a one-element array is turned down without reading past
  // its end.
  if (value->is_array() && value->size() == 2 && read_text_member((*value)[0], response.output_path) &&
      read_text_member((*value)[1], response.error)) {
    return response;
  }
  return std::nullopt;
}

core::Result<fs::path> run_converter(const fs::path& python, const fs::path& runner, const core::JsonValue& request) {
  const platform::Command command{
      .program = python.native(),
      .args = {runner.native()},
      .stdin_mode = platform::Input::Bytes,
      .stdin_bytes = core::write_json(request, core::JsonLayout::Compact),
      .time_limit = platform::tool_time_limit(),
  };
  auto run = platform::run_process_staged(command);
  if (!run) {
    // Only a failed start gets added context; a failure while feeding or waiting is passed on as
    // it came.
    if (run.error().stage == platform::ProcessStage::Start) {
      return core::fail(run.error().error.context("failed to spawn conversion process"));
    }
    return core::fail(run.error().error);
  }
  if (run->termination == platform::Termination::TimedOut) {
    return core::fail(platform::timed_out_reason(runner.filename().string(), *command.time_limit, platform::kToolTimeoutVariable));
  }

  // The exit code is not consulted: a child that exits with 1 after printing a valid reply still
  // yields its path.
  const auto response = parse_convert_response(run->stdout_bytes);
  if (!response) {
    return core::fail(fmt::format("conversion process returned invalid output (stderr: {})",
                                  core::failure_excerpt(run->stderr_bytes)));
  }
  // The error is tested before the path, so a reply holding both fails.
  if (response->error) return core::fail(core::output_excerpt(*response->error));
  if (!response->output_path) return core::fail("conversion succeeded but no output_path was returned");
  return fs::path(*response->output_path);
}

}  // namespace quenrith::runtime
