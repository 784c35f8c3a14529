// A model whose KV cache rivals its weights on a long request: 100 million parameters in 12
// layers of 768, full attention (12 KV heads) and a 32k context. About 56 MB at Q4_0 beside
// 36 KiB of F16 cache a cell, so a Q8_0 cache may matter for a request of a thousand tokens.
#pragma once

#include "optimizer/prediction/config_prediction.hpp"

namespace quenrith::optimizer::testing {

inline PredictionInputs long_context_model_inputs() {
  PredictionInputs inputs;
  core::ModelIR& ir = inputs.model.ir;
  ir.param_count = 100'000'000;
  ir.layer_count = 12;
  ir.hidden_size = 768;
  ir.attention_head_count = 12;
  ir.attention_head_count_kv = 12;
  ir.context_length = 32768;
  return inputs;
}

}  // namespace quenrith::optimizer::testing
