// What running a model takes beyond its weights and KV cache: llama.cpp's compute buffers and the
// runtime itself, as a share of both plus a fixed amount, as a plan counts it on any machine.
#pragma once

namespace quenrith::optimizer {

inline constexpr double kOverheadShare = 0.10;
inline constexpr double kOverheadMib = 256.0;

}  // namespace quenrith::optimizer
