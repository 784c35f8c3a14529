// The GPU-name table: lets a caller plan for a GPU this machine does not have, or force
// CPU-only planning, by name.
//
// A name is normalised by full Unicode lower-casing, then deleting every space and hyphen-minus
// (nothing else); the normalised text must equal a key exactly. "" and "cpu" mean no GPU.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "core/records.hpp"

namespace quenrith::bindings {

// nullopt for no GPU; the unexpected branch is the error text shown to the caller.
using GpuLookup = std::expected<std::optional<core::GpuInfo>, std::string>;

// `gpu_model` as a Python str, whose lower() applies the full Unicode case mapping.
GpuLookup lookup_gpu(const pybind11::str& gpu_model);

// The table step alone, for an already lower-cased name.
GpuLookup lookup_lowercased_gpu(std::string_view lowercased);

}  // namespace quenrith::bindings
