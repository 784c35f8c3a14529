// split_plan: a plan's section for a model split across machines: for each quantisation, where
// llama.cpp's default would put the layers and how fast that runs, the placement predicted
// fastest, and what one more machine like the slowest remote one would add.
//
// Each machine's memory for the model is what it reports (this machine: its free RAM), or the
// caller's cap where that is lower, less the plan's overhead (10 % and 256 MiB for compute
// buffers and the runtime, as a plan on one machine counts it). The token embedding stays on
// this machine beyond its cap: llama.cpp keeps the input layer there whatever the placement. This machine's speeds are the
// plan's own predictions for the whole model on every core; a remote machine is taken to decode
// at this machine's speed (rpc-server reports its memory, not its speed), which the section
// says. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/enums.hpp"
#include "core/json_writer.hpp"
#include "optimizer/prediction/config_prediction.hpp"
#include "optimizer/splitting/layer_split.hpp"

namespace quenrith::optimizer {

struct SplitRow {
  core::QuantizationStrategy quantization = core::QuantizationStrategy::F16;
  bool needs_importance_matrix = false;
  std::optional<SplitPrediction> llama_default;  // absent: the layers cannot be sized
  std::optional<SplitPrediction> best;           // absent: no placement fits
  std::optional<SplitPrediction> one_more;       // the best with one more machine like the slowest
  std::string unknown;                           // why nothing is predicted; empty otherwise
};

struct SplitPlan {
  std::vector<SplitMachine> machines;  // this machine first, then the servers in --rpc order
  std::vector<SplitRow> rows;
  std::vector<std::string> notes;
};

// The memory a machine's layers may take of `available_mib` once the overhead is set aside.
double memory_for_layers(double available_mib);

// `machines` as split_plan.hpp's contract says they are given (memory already for layers).
SplitPlan plan_split(const PredictionInputs& inputs, std::vector<SplitMachine> machines,
                     std::span<const core::QuantizationStrategy> quantizations);

// The placement of one row, by `quantization`; absent when its layers cannot be sized.
std::optional<SplitPrediction> best_split_for(const PredictionInputs& inputs, std::span<const SplitMachine> machines,
                                              core::QuantizationStrategy quantization);

core::JsonValue to_json_value(const SplitPlan& plan);

}  // namespace quenrith::optimizer
