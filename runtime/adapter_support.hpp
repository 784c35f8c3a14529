// What the five adapters share: running their tools under the time bound, the failure texts
// of the adapter contract, and the model checks of `load_model`.
//
// Internal to the runtime subsystem. Every function is safe from any thread; the failures are
// Errors carrying the RuntimeError variant named in each comment.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/enums.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "platform/process.hpp"

namespace quenrith::runtime {

// A finished child and the bound it ran under.
struct ToolRun {
  platform::ProcessResult result;
  std::chrono::milliseconds limit;
};

// Runs `command` under the benchmark time bound (time_bound.hpp). The error is the operating
// system's text for a child that could not be started, fed or waited for.
core::Result<ToolRun> run_bounded(platform::Command command);

// The captured bytes of a stream, decoded lossily and trimmed.
std::string decoded_trimmed(std::string_view bytes);

// Does `path` exist? Its metadata must be readable, symbolic links followed.
bool path_exists(const std::filesystem::path& path);

// InitializationFailed "adapter not initialized" / "model not loaded".
std::unexpected<core::Error> adapter_not_initialized();
std::unexpected<core::Error> model_not_loaded();

// UnsupportedConfiguration "{adapter} only supports {format} models, got {model.format}" when
// the model is in another format than the one the adapter takes.
core::Result<void> require_format(const core::ModelInfo& model, core::ModelFormat format, std::string_view adapter);

// ModelLoadFailed for `model.path` with reason "file not found" when the file is missing.
core::Result<void> require_model_file(const core::ModelInfo& model);

// InferenceFailed for a child that did not succeed: the bound's reason when it timed out,
// "{tool} was killed by SIG{NAME}" when a signal ended it, else "{tool} exited non-zero:
// {stderr}"; the stderr is quoted by the lines that say why (core::failure_excerpt), after a
// ": " when the signal message has one.
std::unexpected<core::Error> unsuccessful_run(std::string_view tool, const ToolRun& run);

// InferenceFailed with `reason`.
std::unexpected<core::Error> inference_failed(std::string reason);

}  // namespace quenrith::runtime
