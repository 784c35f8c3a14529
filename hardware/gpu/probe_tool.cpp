#include "hardware/gpu/probe_tool.hpp"

#include <utility>

#include "runtime/output_text.hpp"

namespace quenrith::hardware::gpu {

core::Result<runtime::ProcessResult> run_probe_tool(std::string_view program, std::vector<std::string> args,
                                                    const ProbeOptions& options) {
  return runtime::run_process(runtime::Command{
      .program = std::string(program),
      .args = std::move(args),
      .stdin_mode = runtime::Input::Empty,
      .stdout_mode = runtime::Output::Capture,
      .stderr_mode = runtime::Output::Capture,
      .time_limit = options.time_limit,
  });
}

std::optional<std::string> successful_output(const core::Result<runtime::ProcessResult>& run) {
  if (!run || !run->success()) return std::nullopt;
  return runtime::decode_output(run->stdout_bytes);
}

}  // namespace quenrith::hardware::gpu
