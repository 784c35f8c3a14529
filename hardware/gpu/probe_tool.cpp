/*
 * Runs a vendor tool once and reduces the run to text. Callers pass the result of run_probe_tool
 * to successful_output, which turns a failed start and a failed exit into the same empty answer.
 */
#include "hardware/gpu/probe_tool.hpp"

#include <utility>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace quenrith::hardware::gpu {

core::Result<platform::ProcessResult> run_probe_tool(std::string_view program, std::vector<std::string> args,
                                                    const ProbeOptions& options) {
  return platform::run_process(platform::Command{
      .program = std::string(program),
      .args = std::move(args),
      .stdin_mode = platform::Input::Empty,
      .stdout_mode = platform::Output::Capture,
      .stderr_mode = platform::Output::Capture,
      .time_limit = options.time_limit,
  });
}

std::optional<std::string> successful_output(const core::Result<platform::ProcessResult>& run) {
  // The start is checked first because a failed one holds no process result to ask.
  if (!run || !run->success()) return std::nullopt;
  return core::lossy_utf8(run->stdout_bytes);
}

}  // namespace quenrith::hardware::gpu
