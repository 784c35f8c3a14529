/*
 * Wraps the process runner, the file system and the error types into small helpers that turn an
 * outcome into a result or a ready-made failure. A child run through run_bounded comes back as a
 * ToolRun, and unsuccessful_run reads such a ToolRun to word the failure, which inference_failed
 * then wraps. No state is kept here, and run_bounded leaves it to the caller to decide whether a
 * finished run counts as failed.
 */
#include "runtime/adapter_support.hpp"

#include <string.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/failure_excerpt.hpp"
#include "core/runtime_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/time_bound.hpp"

namespace quenrith::runtime {

core::Result<ToolRun> run_bounded(platform::Command command) {
  // The limit is read once and kept in the ToolRun, so a timeout message quotes the bound the
  // child really ran under.
  const std::chrono::milliseconds limit = platform::benchmark_time_limit();
  command.time_limit = limit;
  auto result = platform::run_process(command);
  if (!result) return core::fail(result.error());
  return ToolRun{std::move(*result), limit};
}

std::string decoded_trimmed(std::string_view bytes) { return std::string(core::trim(core::lossy_utf8(bytes))); }

bool path_exists(const std::filesystem::path& path) {
  // The error-code overload of status reports an unreadable path here instead of throwing;
  // whatever error it sets counts as not existing.
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status);
}

std::unexpected<core::Error> adapter_not_initialized() {
  return core::fail(core::RuntimeError(core::InitializationFailed{"adapter not initialized"}));
}

std::unexpected<core::Error> model_not_loaded() {
  return core::fail(core::RuntimeError(core::InitializationFailed{"model not loaded"}));
}

core::Result<void> require_format(const core::ModelInfo& model, core::ModelFormat format, std::string_view adapter) {
  if (model.format == format) return {};
  return core::fail(core::RuntimeError(core::UnsupportedConfiguration{
      fmt::format("{} only supports {} models, got {}", adapter, core::to_text(format), core::to_text(model.format))}));
}

core::Result<void> require_model_file(const core::ModelInfo& model) {
  if (path_exists(model.path)) return {};
  return core::fail(core::RuntimeError(core::ModelLoadFailed{core::display_path(model.path), "file not found"}));
}

std::unexpected<core::Error> unsuccessful_run(std::string_view tool, const ToolRun& run) {
  if (run.result.termination == platform::Termination::TimedOut) {
    return inference_failed(platform::timed_out_reason(tool, run.limit));
  }
  // Read only after the timeout branch, because that message quotes no stderr.
  const std::string said = core::failure_excerpt(run.result.stderr_bytes);
  if (run.result.termination == platform::Termination::Signaled) {
    // sigabbrev_np names the signal without the locale and is safe from any thread.
    const char* name = ::sigabbrev_np(run.result.code);
    // For code 9 the name is KILL and the text reads SIGKILL; a number without a name gives a text
    // like signal 40.
    const std::string signal = name != nullptr ? fmt::format("SIG{}", name) : fmt::format("signal {}", run.result.code);
    return inference_failed(said.empty() ? fmt::format("{} was killed by {}", tool, signal)
                                         : fmt::format("{} was killed by {}: {}", tool, signal, said));
  }
  return inference_failed(fmt::format("{} exited non-zero: {}", tool, said));
}

std::unexpected<core::Error> inference_failed(std::string reason) {
  return core::fail(core::RuntimeError(core::InferenceFailed{std::move(reason)}));
}

}  // namespace quenrith::runtime
