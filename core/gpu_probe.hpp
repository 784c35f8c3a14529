// GpuProbe: asks one vendor tool for the machine's first GPU.
//
// `probe` never fails: a missing tool, a failed run or unreadable output all yield nullopt.
// Implementations are stateless and may be called from any thread.
#pragma once

#include <optional>

#include "core/records.hpp"

namespace quenrith::core {

class GpuProbe {
 public:
  virtual ~GpuProbe() = default;
  virtual std::optional<GpuInfo> probe() const = 0;
};

}  // namespace quenrith::core
