// NvidiaProbe: the machine's first NVIDIA GPU as nvidia-smi reports it.
//
// nvidia-smi is asked for "name, memory.total, compute_cap" as headerless CSV without units;
// the first output line describes the first GPU and later lines are ignored. Drivers that
// predate the compute_cap field reject that whole query (exit status 2, no rows), so when the
// tool runs but fails, it is asked once more for name and memory alone and the GPU is reported
// without compute capability. A tool that cannot be started or that overruns the time limit is
// not asked again. The probe holds only its options; it is safe to use from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/gpu_probe.hpp"
#include "core/records.hpp"
#include "hardware/gpu/probe_tool.hpp"

namespace quenrith::hardware::gpu {

class NvidiaProbe final : public core::GpuProbe {
 public:
  explicit NvidiaProbe(ProbeOptions options = {}) : options_(options) {}
  std::optional<core::GpuInfo> probe() const override;

 private:
  ProbeOptions options_;
};

// One line "name, memory MiB, major.minor": split at "," into at most three parts; the name is
// the first part trimmed, the memory the second, which must read as an unsigned decimal
// (optionally after "+"), and the compute capability the third through `parse_compute_cap`.
// Absent with fewer than three parts or an unreadable memory figure.
std::optional<core::GpuInfo> parse_nvidia_csv(std::string_view line);

// The reply to the name-and-memory query: one line "name, memory MiB", split at "," into at most
// two parts and read like the first two parts above; no compute capability.
std::optional<core::GpuInfo> parse_nvidia_name_memory_csv(std::string_view line);

// "major.minor": split at "." into at most two parts, each trimmed and read as an unsigned
// 32-bit decimal. Absent otherwise ("[N/A]", "8", "8.x").
std::optional<core::ComputeCapability> parse_compute_cap(std::string_view text);

}  // namespace quenrith::hardware::gpu
