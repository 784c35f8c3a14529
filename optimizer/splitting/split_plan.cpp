/*
 * Predicts, for each requested quantisation, how a model's layers can be spread over several
 * machines and how fast that runs, then renders the answer as JSON. Both planning entry points
 * collect sizes, local rates and machine memory through placing_inputs and hand them to the split
 * functions. A quantisation that cannot be predicted gets a reason in its row and leaves the other
 * rows untouched. Predictions refer to machines by index, so the machine list must keep its order
 * from planning to rendering.
 */
#include "optimizer/splitting/split_plan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/quantization_kinds.hpp"
#include "optimizer/prediction/memory_overhead.hpp"

namespace quenrith::optimizer {
namespace {

// This machine's rates for the whole model, which a placement scales.
std::optional<LocalSpeed> local_speed(const PredictionInputs& inputs, core::QuantizationStrategy quantization) {
  const DecodePrediction decoding =
      predict_with(inputs, core::RuntimeKind::LlamaCpp, quantization, 0, 0, inputs.cpu_gb_per_s);
  // Without a decode rate there is nothing to scale, so the whole result is absent; the prompt
  // rate is passed on as predicted.
  if (!decoding.tokens_per_sec) return std::nullopt;
  const PromptPrediction prompt = predict_prompt_with(inputs, core::RuntimeKind::LlamaCpp, quantization, 0, 0);
  return LocalSpeed{.decode_tokens_per_sec = *decoding.tokens_per_sec,
                    .prompt_tokens_per_sec = prompt.tokens_per_sec,
                    .prompt_tokens = inputs.prompt_tokens};
}

// The token embedding stays on this machine whatever the placement (llama.cpp keeps the input
// layer on its processor): a cap on this machine's memory is for the blocks placed there.
std::vector<SplitMachine> holding_input(std::span<const SplitMachine> machines, const PositionBytes& bytes) {
  std::vector<SplitMachine> held(machines.begin(), machines.end());
  // The change is made in the copy: a cap of 4000 MiB with an input layer of 300 MiB becomes 4300
  // here, while the caller's list keeps 4000.
  if (!held.empty() && held.front().local) held.front().memory_mib += bytes.input_stored_mib;
  return held;
}

// One more machine like the slowest remote one (memory and network alike).
std::vector<SplitMachine> with_one_more(std::span<const SplitMachine> machines) {
  // Needs at least two machines: the search skips the first entry, and the minimum of an empty
  // range cannot be dereferenced. Both callers check the size.
  std::vector<SplitMachine> more(machines.begin(), machines.end());
  // Equal speed ratios are decided by the smaller memory: of two servers at 1.0 with 8000 and 6000
  // MiB, the second is taken.
  const auto slowest = std::min_element(more.begin() + 1, more.end(), [](const SplitMachine& a, const SplitMachine& b) {
    return a.speed_ratio < b.speed_ratio || (a.speed_ratio == b.speed_ratio && a.memory_mib < b.memory_mib);
  });
  // Copied and named before the append, which may reallocate the vector and invalidate `slowest`.
  SplitMachine copy = *slowest;
  copy.name = "one more like " + slowest->name;
  more.push_back(std::move(copy));
  return more;
}

// An absent prediction becomes JSON null. `machines` must have the order the prediction was made
// with, as layer counts are matched to names by index.
core::JsonValue prediction_json(const std::optional<SplitPrediction>& p, std::span<const SplitMachine> machines) {
  if (!p) return core::JsonValue();
  core::JsonValue placed = core::JsonValue::array();
  for (std::size_t i = 0; i < p->positions.size() && i < machines.size(); ++i) {
    placed.push_back(core::JsonValue{{"machine", machines[i].name},
                                     {"layers", p->positions[i]},
                                     {"used_mib", i < p->used_mib.size() ? p->used_mib[i] : 0.0}});
  }
  return core::JsonValue{{"gpu_layers", p->gpu_layers},
                         {"tensor_split", p->tensor_split_text()},
                         {"machines", placed},
                         {"fits", p->fits},
                         {"hops", p->hops},
                         {"decode_tokens_per_sec", p->decode_tokens_per_sec},
                         {"prompt_tokens_per_sec", core::json_or_null(p->prompt_tokens_per_sec)},
                         {"network_ms_per_token", p->network_ms_per_token}};
}

// What placing one quantisation's layers needs: its positions' bytes, this machine's rates, and
// the machines with this machine holding the input layer beyond its cap.
struct PlacingInputs {
  PositionBytes bytes;
  LocalSpeed local;
  std::vector<SplitMachine> machines;
};

core::Result<PlacingInputs> placing_inputs(const PredictionInputs& inputs, std::span<const SplitMachine> machines,
                                           core::QuantizationStrategy quantization) {
  auto bytes = position_bytes(inputs.model.ir, quantization, inputs.context_length);
  if (!bytes) return core::fail("the model's layers cannot be sized (no tensor infos or block count)");
  const auto local = local_speed(inputs, quantization);
  if (!local) return core::fail("this machine's decoding speed is unknown");
  // Built before `bytes` is moved into the result, because it reads the input layer's size from
  // there.
  std::vector<SplitMachine> held = holding_input(machines, *bytes);
  return PlacingInputs{.bytes = std::move(*bytes), .local = *local, .machines = std::move(held)};
}

}  // namespace

// Solves available = layers × (1 + share) + overhead for the layers. With the header's 10 % and
// 256 MiB, 8192 MiB leaves 7936 / 1.1, about 7215 MiB; 256 MiB or less gives 0, not a negative
// figure.
double memory_for_layers(double available_mib) {
  return std::max(0.0, (available_mib - kOverheadMib) / (1.0 + kOverheadShare));
}

// Also absent when best_split finds no placement. The reason is dropped here, whereas plan_split
// keeps it in the row.
std::optional<SplitPrediction> best_split_for(const PredictionInputs& inputs, std::span<const SplitMachine> machines,
                                              core::QuantizationStrategy quantization) {
  const auto placing = placing_inputs(inputs, machines, quantization);
  if (!placing) return std::nullopt;
  return best_split(placing->bytes, placing->machines, placing->local);
}

SplitPlan plan_split(const PredictionInputs& inputs, std::vector<SplitMachine> machines,
                     std::span<const core::QuantizationStrategy> quantizations) {
  SplitPlan plan;
  plan.machines = std::move(machines);
  plan.notes.push_back(
      "each server is taken to decode at this machine's speed: rpc-server reports its memory, not its speed; "
      "optimize --rpc measures it");
  for (const core::QuantizationStrategy q : quantizations) {
    SplitRow row;
    row.quantization = q;
    row.needs_importance_matrix = core::needs_importance_matrix(q);
    const auto placing = placing_inputs(inputs, plan.machines, q);
    if (!placing) {
      row.unknown = placing.error().chain_text();
    } else {
      const std::vector<SplitMachine>& held = placing->machines;
      row.llama_default = default_split(placing->bytes, held, placing->local);
      row.best = best_split(placing->bytes, held, placing->local);
      // A single machine has no remote one to copy, so this prediction then stays absent.
      if (held.size() > 1) row.one_more = best_split(placing->bytes, with_one_more(held), placing->local);
      // Only a missing best sets this text here; the other two predictions may still be present,
      // for instance when one more server supplies the memory that was short.
      if (!row.best) row.unknown = "fits on none of the placements across these machines";
    }
    plan.rows.push_back(std::move(row));
  }
  return plan;
}

core::JsonValue to_json_value(const SplitPlan& plan) {
  // The memory written is the caller's figure, without the allowance for the input layer; network
  // figures are null for a local machine.
  core::JsonValue machines = core::JsonValue::array();
  for (const SplitMachine& m : plan.machines) {
    machines.push_back(core::JsonValue{{"name", m.name},
                                       {"local", m.local},
                                       {"memory_for_layers_mib", m.memory_mib},
                                       {"free_mib", m.free_mib},
                                       {"speed_ratio", m.speed_ratio},
                                       {"round_trip_ms", m.local ? core::JsonValue() : core::JsonValue(m.round_trip_ms)},
                                       {"throughput_mb_per_s", m.local ? core::JsonValue()
                                                                        : core::JsonValue(m.throughput_mb_per_s)}});
  }
  // Predictions with one more machine have an extra position and need a list that names it.
  // Rebuilding from plan.machines picks the same server as plan_split did, since the two lists
  // differ at most in the first machine's memory.
  std::vector<SplitMachine> more;
  if (plan.machines.size() > 1) more = with_one_more(plan.machines);
  core::JsonValue rows = core::JsonValue::array();
  for (const SplitRow& row : plan.rows) {
    rows.push_back(core::JsonValue{{"quantization", std::string(core::to_text(row.quantization))},
                                   {"needs_importance_matrix", row.needs_importance_matrix},
                                   {"llama_default", prediction_json(row.llama_default, plan.machines)},
                                   {"best", prediction_json(row.best, plan.machines)},
                                   {"one_more_machine", prediction_json(row.one_more, more)},
                                   {"unknown", row.unknown.empty() ? core::JsonValue() : core::JsonValue(row.unknown)}});
  }
  return core::JsonValue{{"machines", machines}, {"rows", rows}, {"notes", plan.notes}};
}

}  // namespace quenrith::optimizer
