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

// The published memory bandwidth (decimal GB/s) of a GPU as a probe or the table names it
// ("NVIDIA GeForce RTX 3080", "NVIDIA A100-SXM4-80GB"): the row whose name's words, in ASCII
// lower case and split at spaces, hyphens and underscores, begin the given name's words, the
// longest such row winning (so a 4070 Ti is not taken for a 4070). Laptop and mobile parts
// share desktop names but not their memory, so they match nothing. Absent when no row matches.
std::optional<double> gpu_bandwidth_gb_s(std::string_view gpu_name);

}  // namespace quenrith::hardware
