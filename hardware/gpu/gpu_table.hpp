// The named-GPU table: lets a caller plan for a GPU this machine does not have, or force
// CPU-only planning, by name.
//
// The caller lower-cases the name first (the Python layer applies the full Unicode mapping, so
// one character may become two); the table then deletes every space and hyphen-minus (nothing
// else), and the normalised text must equal a key exactly. "" and "cpu" mean no GPU. Pure; safe
// from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/records.hpp"

namespace quenrith::hardware {

// The table's GPU, nullopt for no GPU, or the error "Unknown GPU model: '{normalised}'. Try: ...".
core::Result<std::optional<core::GpuInfo>> lookup_gpu_name(std::string_view lowercased);

}  // namespace quenrith::hardware
