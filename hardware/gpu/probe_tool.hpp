// How a GPU probe runs its vendor tool.
//
// The tool is started by name through PATH, with the caller's environment, its input empty and
// both outputs captured. Each run is bounded by `ProbeOptions::time_limit`: a tool that runs
// over is killed with everything it started (its whole process group) and counts as a failed
// run, so a hanging driver tool costs the caller at most the bound. Standard error is never
// looked at.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/process.hpp"

namespace quenrith::hardware::gpu {

inline constexpr std::chrono::milliseconds kDefaultProbeTimeLimit{5000};

struct ProbeOptions {
  std::chrono::milliseconds time_limit = kDefaultProbeTimeLimit;  // per tool run
};

// One bounded run; an error when the tool could not be started.
core::Result<platform::ProcessResult> run_probe_tool(std::string_view program, std::vector<std::string> args,
                                                    const ProbeOptions& options);

// The run's standard output, decoded, when the tool started and exited with status 0.
std::optional<std::string> successful_output(const core::Result<platform::ProcessResult>& run);

}  // namespace quenrith::hardware::gpu
