/*
 * Walks a fixed array of probes and returns the first GPU found; an edition without AMD support
 * leaves a null slot, which the loop skips, so no AMD tool is run.
 */
#include "hardware/gpu/probe_all.hpp"

#include "hardware/gpu/amd.hpp"
#include "hardware/gpu/nvidia.hpp"

namespace quenrith::hardware::gpu {

std::optional<core::GpuInfo> probe_all(const core::Edition& edition, const ProbeOptions& options) {
  const NvidiaProbe nvidia(options);
  const AmdProbe amd(options);
  const core::GpuProbe* probes[] = {&nvidia, edition.amd_probe ? &amd : nullptr};
  for (const core::GpuProbe* probe : probes) {
    if (probe == nullptr) continue;
    if (auto gpu = probe->probe()) return gpu;
  }
  return std::nullopt;
}

}  // namespace quenrith::hardware::gpu
