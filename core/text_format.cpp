/*
 * Turns numbers and runtime configurations into short text with fmt, the batch size being appended
 * only on request.
 */
#include "core/text_format.hpp"

#include <cmath>

#include <fmt/format.h>

namespace quenrith::core {

std::string format_fixed(double value, int decimals) {
  // Without this, fmt would write "nan" in lower case, with a minus sign when the sign bit is set.
  if (std::isnan(value)) return "NaN";
  return fmt::format("{:.{}f}", value, decimals);
}

std::string config_text(const RuntimeConfig& config, bool with_batch) {
  std::string text = fmt::format("{}/{}/{} threads/{} gpu_layers", to_text(config.runtime), to_text(config.quantization),
                                 config.threads, config.gpu_layers);
  if (with_batch) text += fmt::format("/batch {}", config.batch_size);
  return text;
}

}  // namespace quenrith::core
