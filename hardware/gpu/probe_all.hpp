// probe_all: the first GPU any vendor probe finds.
//
// The probes run one after another, NVIDIA first and then (in editions with AMD support) AMD,
// and the first present result wins; later probes are not run. Never fails: no GPU is absent.
#pragma once

#include <optional>

#include "core/edition.hpp"
#include "core/records.hpp"
#include "hardware/gpu/probe_tool.hpp"

namespace quenrith::hardware::gpu {

std::optional<core::GpuInfo> probe_all(const core::Edition& edition, const ProbeOptions& options = {});

}  // namespace quenrith::hardware::gpu
