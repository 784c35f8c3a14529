// AmdProbe: the machine's first AMD GPU, from rocm-smi or, failing that, amd-smi.
//
// Both tools print CSV: the first line that is not blank is the header, the next non-blank line
// describes the first GPU, and fields are split at every "," (quoting is not recognised). Each
// tool has its own rules for finding the name and memory columns by header text (see
// `kRocmSmiColumns` and `kAmdSmiColumns`). Memory figures up to 1000000 are taken as MiB, larger
// ones as bytes. The probe holds only its options; it is safe to use from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "core/gpu_probe.hpp"
#include "core/records.hpp"
#include "hardware/gpu/probe_tool.hpp"

namespace quenrith::hardware::gpu {

class AmdProbe final : public core::GpuProbe {
 public:
  explicit AmdProbe(ProbeOptions options = {}) : options_(options) {}
  std::optional<core::GpuInfo> probe() const override;

 private:
  ProbeOptions options_;
};

// The name column is the first header field whose lower-cased text contains any of
// `name_markers`; likewise the memory column with `memory_markers`.
struct AmdColumnRules {
  std::span<const std::string_view> name_markers;
  std::span<const std::string_view> memory_markers;
};

inline constexpr std::string_view kRocmSmiNameMarkers[] = {"card", "name"};
inline constexpr std::string_view kRocmSmiMemoryMarkers[] = {"vram", "memory"};
inline constexpr std::string_view kAmdSmiNameMarkers[] = {"name"};
inline constexpr std::string_view kAmdSmiMemoryMarkers[] = {"mem_total", "memory_total", "vram"};
inline constexpr AmdColumnRules kRocmSmiColumns{kRocmSmiNameMarkers, kRocmSmiMemoryMarkers};
inline constexpr AmdColumnRules kAmdSmiColumns{kAmdSmiNameMarkers, kAmdSmiMemoryMarkers};

// The first GPU of a tool's CSV output. Absent when a column is not found, there is no data
// row, the name field is missing or blank, or the memory field is missing or not an unsigned
// decimal (optionally after "+").
std::optional<core::GpuInfo> parse_amd_csv(std::string_view output, const AmdColumnRules& rules);

// A memory figure as MiB: kept when at most 1000000, else taken as bytes and divided by 1048576
// (remainder discarded).
std::uint64_t normalise_vram_mb(std::uint64_t figure);

}  // namespace quenrith::hardware::gpu
