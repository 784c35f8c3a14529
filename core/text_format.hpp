// Fixed-point number text and configuration text for progress lines and reprs.
#pragma once

#include <string>

#include "core/records.hpp"

namespace quenrith::core {

// `value` with exactly `decimals` digits after the point, correctly rounded (41.46 -> "41.5"
// with one decimal); NaN is "NaN", infinities "inf" and "-inf".
std::string format_fixed(double value, int decimals);

// A configuration in progress lines: "{runtime}/{quantization}/{threads} threads/{gpu_layers}
// gpu_layers", followed by "/batch {batch_size}" when `with_batch`.
std::string config_text(const RuntimeConfig& config, bool with_batch = false);

}  // namespace quenrith::core
