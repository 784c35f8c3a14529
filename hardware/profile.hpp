// profile: this machine's hardware profile, the CPU, the first GPU and the RAM.
//
// Runs CPU detection, then the GPU probes of the edition, then memory detection, on the calling
// thread; it blocks while probing tools run (each bounded by the probe options' time limit).
// Never fails and caches nothing: each call detects again.
#pragma once

#include "core/edition.hpp"
#include "core/records.hpp"
#include "hardware/gpu/probe_tool.hpp"

namespace quenrith::hardware {

core::HardwareProfile profile(const core::Edition& edition, const gpu::ProbeOptions& options = {});

}  // namespace quenrith::hardware
