/*
 * Turns a model file and a machine into a table with one row per quantisation, giving sizes, GPU
 * placement and predicted speeds without running the model. `plan` checks the request, then fills
 * a single `PredictionInputs` step by step: model, hardware, context, measured bandwidth, kernel
 * figures, GPU bandwidth. `plan_row` reads those inputs for each row, so they must be complete
 * before the first row is made. Figures that cannot be known stay absent and are mostly explained
 * by a note, while unusable requests and failed measurements end the plan with an error.
 * `to_json_value` then renders the finished report, writing absent figures as null.
 */
#include "optimizer/plan.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/quantization_kinds.hpp"
#include "core/text_format.hpp"
#include "hardware/gpu/gpu_table.hpp"
#include "hardware/profile.hpp"
#include "model-ir/model_ir.hpp"
#include "optimizer/model_request.hpp"
#include "optimizer/prediction/quantized_size.hpp"

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;
using core::RuntimeKind;

constexpr double kBytesPerMib = 1048576.0;

// The overhead has a part that grows with the content and a fixed part. `gpu_layers_that_fit`
// undoes the same formula, so a change here must be made there too, or the layer count and
// `fits_vram` will disagree.
double with_overhead(double mib) { return mib * (1.0 + kOverheadShare) + kOverheadMib; }

// Where llama.cpp's kernel figures came from: the probe (with its date, build and figures) or
// the instruction-set table; null for a plan of another runtime.
core::JsonValue kernels_json(const PlanReport& plan) {
  // `plan` fills the kernel figures for the llama.cpp runtime only, so an ONNX plan returns null
  // here.
  if (!plan.kernels) return core::JsonValue();
  const KernelFiguresOutcome& k = *plan.kernels;
  core::JsonValue value = core::JsonValue::object();
  value["instruction_set"] = std::string(to_text(k.instruction_set));
  if (k.probe) {
    value["source"] = k.probed_now ? "kernel probe, measured now" : "kernel probe, measured " + k.probe->measured_at;
    value["probe"] = to_json_value(*k.probe);
  } else {
    value["source"] = fmt::format("instruction-set table ({})", to_text(k.instruction_set));
    // Written as an explicit null so that the object has the same keys whether or not a probe ran.
    value["probe"] = core::JsonValue();
  }
  core::JsonValue families = core::JsonValue::array();
  for (KernelFamily family : kKernelFamilies) {
    const KernelFigure& f = k.figures.of(family);
    families.push_back(core::JsonValue{{"family", std::string(to_text(family))},
                                       {"decode_cycles_per_weight", core::json_or_null(f.decode_cycles_per_weight)},
                                       {"prompt_cycles_per_weight", core::json_or_null(f.prompt_cycles_per_weight)},
                                       {"source", f.source}});
  }
  value["families"] = std::move(families);
  return value;
}

}  // namespace

// The format alone decides the runtime, and `plan` and `plan_json` both derive it here, so the
// report names the runtime the rows were predicted for.
RuntimeKind plan_runtime(core::ModelFormat format) {
  return format == core::ModelFormat::GGUF ? RuntimeKind::LlamaCpp : RuntimeKind::OnnxRuntime;
}

// The order of this list is the order of the rows in the report, and the split plan is given the
// same list.
std::vector<QuantizationStrategy> plan_quantizations(core::ModelFormat format) {
  if (format == core::ModelFormat::GGUF) {
    return {QuantizationStrategy::F16,    QuantizationStrategy::Q8_0,           QuantizationStrategy::Q4_K_M,
            QuantizationStrategy::Q4_0,   QuantizationStrategy::Q4_K_M_imatrix, QuantizationStrategy::Q4_K_S_imatrix,
            QuantizationStrategy::IQ4_NL, QuantizationStrategy::IQ4_XS,         QuantizationStrategy::Q3_K_M_imatrix,
            QuantizationStrategy::IQ3_M};
  }
  return {QuantizationStrategy::F16, QuantizationStrategy::Int8};
}

// The number of whole blocks that fit in the GPU's memory, assuming all blocks are equally large.
// The fixed overhead is taken off the memory once and the proportional share is spread over the
// blocks. With 950 MiB left after the fixed part and 100 MiB per block, 9.5 is rounded down to 9
// layers. `total_without_overhead_mib` must not include the overhead already, or it would be
// counted twice.
std::uint32_t gpu_layers_that_fit(double vram_mib, double total_without_overhead_mib, std::uint32_t block_count) {
  // Written as a negated comparison so that a NaN memory size also gives 0. A zero block count
  // must leave here, because it is a divisor below.
  if (block_count == 0 || !(vram_mib > kOverheadMib)) return 0;
  // Content without a size takes no room, so every block fits; this also keeps `per_block` from
  // being zero or NaN.
  if (!(total_without_overhead_mib > 0.0)) return block_count;
  const double per_block = total_without_overhead_mib * (1.0 + kOverheadShare) / static_cast<double>(block_count);
  const double fitting = std::floor((vram_mib - kOverheadMib) / per_block);
  // The clamp comes before the cast because converting a double outside the integer's range is
  // undefined behaviour.
  return static_cast<std::uint32_t>(std::clamp(fitting, 0.0, static_cast<double>(block_count)));
}

// Builds one row in dependent steps: sizes first, then the GPU layers that follow from them, then
// the RAM left to the CPU's share, and last the two speed predictions, which need the layer count.
PlanRow plan_row(const PredictionInputs& inputs, RuntimeKind runtime, QuantizationStrategy quantization) {
  PlanRow row;
  row.runtime = runtime;
  row.quantization = quantization;
  row.needs_importance_matrix = core::needs_importance_matrix(quantization);
  const core::ModelIR& ir = inputs.model.ir;
  // An unknown block count becomes 0, which puts no layers on the GPU and leaves the whole model
  // to the CPU.
  const std::uint32_t blocks = core::block_count(ir).value_or(0);
  const std::optional<WeightBytes> sized = model_weight_bytes(ir, quantization);
  const double weights = sized ? sized->stored : 0.0;
  const std::optional<double> kv = kv_cache_bytes(ir, inputs.context_length);
  if (sized) {
    row.weights_source = sized->source;
    row.weights_mib = weights / kBytesPerMib;
    row.kv_cache_mib = kv.value_or(0.0) / kBytesPerMib;
    row.total_mib = with_overhead(*row.weights_mib + *row.kv_cache_mib);
    // Taken as a difference so that the three parts add up to the total.
    row.overhead_mib = *row.total_mib - *row.weights_mib - *row.kv_cache_mib;
    // An unknown KV cache is counted as zero in the total but reported as absent. The reset has to
    // come last, since the lines above dereference the value.
    if (!kv) row.kv_cache_mib.reset();
  }
  // Without a weight size this holds at most the KV cache, so it is read only where `total_mib` is
  // set.
  const double content_mib = (weights + kv.value_or(0.0)) / kBytesPerMib;
  if (inputs.hw.gpu && row.total_mib) {
    const double vram = static_cast<double>(inputs.hw.gpu->vram_mb);
    // This asks whether the whole model fits, while `gpu_layers` below also covers a partial fit:
    // a row can have `fits_vram` false and still place some layers.
    row.fits_vram = *row.total_mib <= vram;
    row.gpu_layers = gpu_layers_that_fit(vram, content_mib, blocks);
  }
  if (row.total_mib) {
    // The part of the content left in RAM. With 32 blocks and 24 on the GPU it is 1 - 24/32 =
    // 0.25. Without blocks it is 1.0, which also avoids dividing by zero.
    const double cpu_share =
        blocks == 0 ? 1.0 : 1.0 - static_cast<double>(row.gpu_layers) / static_cast<double>(blocks);
    // The fixed overhead is charged to RAM in full however many layers are on the GPU, and the
    // limit is the memory available now, not the memory installed.
    row.fits_ram = with_overhead(content_mib * cpu_share) <= static_cast<double>(inputs.hw.ram.available_mb);
  }
  row.decoding = predict_with(inputs, runtime, quantization, row.gpu_layers, 0, inputs.cpu_gb_per_s);
  // Set after the prediction so that this root cause replaces whatever reason `predict_with` gave.
  if (!ir.param_count) row.decoding.unknown = "the model's parameter count is unknown";
  row.prompt = predict_prompt_with(inputs, runtime, quantization, row.gpu_layers, 0);
  return row;
}

// Checks that need no measurement come first, so a bad request fails before the machine is
// profiled or timed.
core::Result<PlanReport> plan(const PlanRequest& request, const core::Edition& edition, core::LineSink& sink) {
  const auto format = model_format_of(request.model_path, request.format);
  if (!format) return core::fail(format.error());
  if (request.context_length && *request.context_length == 0) return core::fail("context_length must be at least 1");
  if (request.prompt_tokens == 0) return core::fail("prompt_tokens must be at least 1");
  // A plan of a file that is not a model would be a table of unknowns: refused as analyze refuses it.
  const auto read = read_model_as_given(request.model_path, *format, edition);
  if (!read) return core::fail(read.error());
  if (!request.split.servers.empty() && *format != core::ModelFormat::GGUF) {
    return core::fail("a model is split across machines by llama.cpp's RPC backend: a GGUF model only");
  }

  PlanReport result;
  const core::HardwareProfile machine = hardware::profile(edition);
  PredictionInputs& inputs = result.inputs;
  inputs.model = *read;
  // `machine` stays as detected while `inputs.hw` may carry the named GPU. The bandwidth record,
  // the kernel figures and the split below take `machine`, because they concern the computer this
  // runs on.
  auto hw = with_named_gpu(machine, request.gpu);
  if (!hw) return core::fail(hw.error());
  inputs.hw = std::move(*hw);
  result.gpu_named = request.gpu.has_value();
  inputs.context_length = plan_context(inputs.model.ir, request.context_length);
  inputs.prompt_tokens = request.prompt_tokens;

  auto bandwidth = report_machine_record(machine, request.remeasure_bandwidth, edition, sink);
  if (!bandwidth) return core::fail(bandwidth.error());
  // A reference into `bandwidth`, which must therefore stay alive and unmoved while the record and
  // its calibration are used.
  const MachineRecord& record = bandwidth->record;
  take_machine_figures(inputs, record);
  result.cpu_bandwidth_source = bandwidth->measured_now ? "measured now" : "measured " + record.measured_at;

  const RuntimeKind runtime = plan_runtime(*format);
  if (runtime == RuntimeKind::LlamaCpp) {
    // The request's remeasure flag is passed on here and to the split's network measurement as
    // well, so one flag covers all three.
    result.kernels = kernel_figures_for(machine, record, request.remeasure_bandwidth, edition, sink);
    inputs.kernels = result.kernels->figures;
    result.notes.insert(result.notes.end(), result.kernels->notes.begin(), result.kernels->notes.end());
  }
  if (const Calibration* c = record.calibration(runtime)) {
    result.cpu_efficiency_source =
        fmt::format("calibrated {} by a measured {} run ({} tokens/s measured, {} predicted before)", c->measured_at,
                    core::to_text(c->quantization), core::format_fixed(c->measured_tokens_per_sec, 1),
                    core::format_fixed(c->predicted_tokens_per_sec, 1));
  } else {
    // Asked only after the machine figures and kernels are in `inputs`, since the answer is drawn
    // from them.
    result.cpu_efficiency_source = cores_modelled(inputs, runtime)
                                       ? "default (the cores model holds what the kernels lose)"
                                       : "default (published llama.cpp runs)";
  }

  // Must precede the rows: without this bandwidth, a row with GPU layers gets no speed.
  if (inputs.hw.gpu) {
    inputs.gpu_gb_per_s = hardware::gpu_bandwidth_gb_s(inputs.hw.gpu->name);
    if (!inputs.gpu_gb_per_s) {
      result.notes.push_back(fmt::format(
          "the memory bandwidth of {} is unknown (not in the named-GPU table): no speed is predicted for rows "
          "with GPU layers",
          inputs.hw.gpu->name));
    }
  }
  const core::ModelIR& ir = inputs.model.ir;
  result.notes.insert(result.notes.end(), ir.notes.begin(), ir.notes.end());
  if (!ir.param_count) result.notes.push_back("the model's parameter count is unknown: no sizes or speeds");
  // Requires a known parameter count, because without one the note above already says that there
  // are no sizes at all.
  if (ir.param_count && *format == core::ModelFormat::GGUF && ir.tensors.empty()) {
    result.notes.push_back(
        "the file's tensor infos are absent or unreadable: the weights are sized by the parameter count at each "
        "quantisation's bits per weight");
  }
  if (!core::block_count(ir)) result.notes.push_back("the model's block count is unknown: nothing is placed on a GPU");
  if (ir.param_count && !kv_cache_bytes(ir, inputs.context_length)) {
    result.notes.push_back("the model's attention shape is unknown: the KV cache is left out");
  }
  // Tells the caller that the context was limited by default. A caller who chose a length gets no
  // such note.
  if (!request.context_length && ir.context_length && *ir.context_length > kDefaultPlanContext) {
    result.notes.push_back(fmt::format("context {} tokens of the model's {}; pass a context length to plan for more",
                                       inputs.context_length, *ir.context_length));
  }
  for (QuantizationStrategy q : plan_quantizations(*format)) result.rows.push_back(plan_row(inputs, runtime, q));
  if (!request.split.servers.empty()) {
    SplitRequest split = request.split;
    // The request is const, so the flag is combined on a copy; either flag is enough to measure
    // the network again.
    split.measure_network_again = split.measure_network_again || request.remeasure_bandwidth;
    auto machines = split_machines(split, machine);
    if (!machines) return core::fail(machines.error());
    say_servers(*machines, edition, sink);
    const std::vector<QuantizationStrategy> kinds = plan_quantizations(*format);
    // The machines are moved out here, so `say_servers` has to read them before this.
    result.split = plan_split(inputs, std::move(machines->machines), kinds);
  }
  return result;
}

namespace {

// The plan on this machine alone.
core::JsonValue plan_json(const PlanReport& plan) {
  const PredictionInputs& inputs = plan.inputs;
  const core::ModelIR& ir = inputs.model.ir;
  core::JsonValue value = core::JsonValue::object();
  value["model_path"] = core::display_path(inputs.model.path);
  value["format"] = std::string(core::format_word(inputs.model.format));
  value["param_count"] = core::json_or_null(ir.param_count);
  value["block_count"] = core::json_or_null(core::block_count(ir));
  value["context_length"] = inputs.context_length;

  core::JsonValue machine = core::JsonValue::object();
  machine["cpu_brand"] = inputs.hw.cpu.brand;
  machine["core_count"] = inputs.hw.cpu.core_count;
  machine["ram_available_mb"] = inputs.hw.ram.available_mb;
  machine["cpu_gb_per_s"] = core::json_or_null(inputs.cpu_gb_per_s);
  machine["single_core_gb_per_s"] = core::json_or_null(inputs.cpu_single_core_gb_per_s);
  machine["core_ghz"] = core::json_or_null(inputs.core_ghz);
  machine["cpu_bandwidth_source"] = plan.cpu_bandwidth_source;
  if (inputs.hw.gpu) {
    machine["gpu"] = core::JsonValue{{"name", inputs.hw.gpu->name},
                                     {"vram_mb", inputs.hw.gpu->vram_mb},
                                     {"named", plan.gpu_named},
                                     {"gb_per_s", core::json_or_null(inputs.gpu_gb_per_s)}};
  } else {
    machine["gpu"] = core::JsonValue();
  }
  value["machine"] = std::move(machine);

  const RuntimeKind runtime = plan_runtime(inputs.model.format);
  value["efficiency"] = core::JsonValue{{"runtime", std::string(core::to_text(runtime))},
                                        {"cpu", cpu_efficiency_for(inputs, runtime)},
                                        {"cpu_model", cores_modelled(inputs, runtime)
                                                          ? "cores: per-core reading plus kernel cycles per weight"
                                                          : "bandwidth over the efficiency"},
                                        {"cpu_source", plan.cpu_efficiency_source},
                                        {"gpu", inputs.gpu_efficiency},
                                        {"gpu_source", "default (published llama.cpp runs)"}};
  value["prompt_tokens"] = inputs.prompt_tokens;
  value["kernels"] = kernels_json(plan);
  // Built from the constants `with_overhead` uses, so the text follows when they change.
  value["overhead"] = fmt::format("{} % of the weights and KV cache + {} MiB", kOverheadShare * 100.0, kOverheadMib);

  core::JsonValue rows = core::JsonValue::array();
  for (const PlanRow& row : plan.rows) {
    core::JsonValue r = core::JsonValue::object();
    r["runtime"] = std::string(core::to_text(row.runtime));
    r["quantization"] = std::string(core::to_text(row.quantization));
    r["importance_matrix"] =
        row.needs_importance_matrix ? core::JsonValue(std::string(kNeedsImportanceMatrix)) : core::JsonValue();
    r["weights_mib"] = core::json_or_null(row.weights_mib);
    r["weights_source"] =
        row.weights_source ? core::JsonValue(std::string(weight_source_text(*row.weights_source))) : core::JsonValue();
    r["kv_cache_mib"] = core::json_or_null(row.kv_cache_mib);
    r["overhead_mib"] = core::json_or_null(row.overhead_mib);
    r["total_mib"] = core::json_or_null(row.total_mib);
    r["fits_vram"] = core::json_or_null(row.fits_vram);
    r["fits_ram"] = core::json_or_null(row.fits_ram);
    r["gpu_layers"] = row.gpu_layers;
    r["gpu_bytes_per_token"] = row.decoding.gpu_bytes;
    r["cpu_bytes_per_token"] = row.decoding.cpu_bytes;
    r["tokens_per_sec"] = core::json_or_null(row.decoding.tokens_per_sec);
    r["bound_tokens_per_sec"] = core::json_or_null(row.decoding.bound_tokens_per_sec);
    r["unknown"] = row.decoding.unknown.empty() ? core::JsonValue() : core::JsonValue(row.decoding.unknown);
    r["prompt_tokens_per_sec"] = core::json_or_null(row.prompt.tokens_per_sec);
    r["time_to_first_token_ms"] = core::json_or_null(row.prompt.time_to_first_token_ms);
    r["prompt_unknown"] = row.prompt.unknown.empty() ? core::JsonValue() : core::JsonValue(row.prompt.unknown);
    // Null when the plan has no kernel figures, as for the ONNX runtime.
    r["kernel_source"] = inputs.kernels ? core::JsonValue(inputs.kernels->of(row.quantization).source) : core::JsonValue();
    rows.push_back(std::move(r));
  }
  value["rows"] = std::move(rows);
  value["notes"] = plan.notes;
  return value;
}

}  // namespace

core::JsonValue to_json_value(const PlanReport& plan) {
  core::JsonValue value = plan_json(plan);
  // The key is always present, null for a plan on one machine, so readers need not test for it.
  value["split"] = plan.split ? to_json_value(*plan.split) : core::JsonValue();
  return value;
}

}  // namespace quenrith::optimizer
