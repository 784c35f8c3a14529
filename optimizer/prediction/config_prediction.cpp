/*
 * Gathers a machine's bandwidths, clock, kernel figures and calibrations, together with a model's
 * shape, into the input structs of the decoding and prompt models, and returns what those models
 * answer. Decoding runs from predict_config through predict_with to predict_decoding, prompt
 * processing from predict_prompt_with to predict_prompt. Whether cpu_cores_for yields a value
 * steers the decoding path: it selects the default efficiency and decides if predict_config scales
 * the bandwidth by the thread count. No state is kept between calls, and the inputs are only read.
 */
#include "optimizer/prediction/config_prediction.hpp"

#include <algorithm>

#include "optimizer/prediction/kernel_work.hpp"
#include "optimizer/prediction/quantized_size.hpp"

namespace quenrith::optimizer {
namespace {

using core::QuantizationStrategy;
using core::RuntimeKind;

bool runtime_has_kernel_figures(RuntimeKind runtime) {
  return runtime == RuntimeKind::LlamaCpp || runtime == RuntimeKind::Ollama;
}

// One core's cycles per weight decoding `quantization` of the model: with this machine's kernel
// figures, each family's over the weights its kernels multiply; absent when a figure is missing.
std::optional<double> decode_cycles_per_weight(const PredictionInputs& inputs, RuntimeKind runtime,
                                               QuantizationStrategy quantization) {
  // Other runtimes come out absent here even when kernel figures were given, because
  // cpu_cycles_per_weight accepts the same two runtimes and no more.
  if (!inputs.kernels || !runtime_has_kernel_figures(runtime)) return cpu_cycles_per_weight(runtime, quantization);
  const auto work = kernel_work(inputs.model.ir, quantization);
  // Without a breakdown of the model's work, the quantisation's own figure stands for the whole
  // model. The test also keeps the division below away from zero.
  if (!work || !(work->weights_per_token() > 0.0)) return inputs.kernels->of(quantization).decode_cycles_per_weight;
  const auto cycles = decode_cycles(work->per_token, *inputs.kernels);
  if (!cycles) return std::nullopt;
  // An average over the model: 3e9 cycles over 2e9 weights give 1.5. predict_with passes the same
  // weights_per_token as the weight count, so multiplying the two restores the total cycles.
  return *cycles / work->weights_per_token();
}

// The cores of this machine running `threads` of `runtime`'s kernels for `quantization`;
// absent when a figure is missing.
std::optional<CpuCores> cpu_cores_for(const PredictionInputs& inputs, RuntimeKind runtime,
                                      QuantizationStrategy quantization, std::uint32_t threads) {
  const auto cycles = decode_cycles_per_weight(inputs, runtime, quantization);
  // The clock has to be positive because it divides the cycles below.
  if (!cycles || !inputs.cpu_single_core_gb_per_s || !inputs.core_ghz || !(*inputs.core_ghz > 0.0)) {
    return std::nullopt;
  }
  // A core count of 0 is read as 1, so the thread default below is never 0.
  const std::uint32_t cores = std::max<std::uint32_t>(inputs.hw.cpu.core_count, 1);
  // Cycles become seconds through the clock: 1.5 cycles at 3 GHz are 5e-10 seconds per weight.
  return CpuCores{.threads = threads == 0 ? cores : threads,
                  .core_count = cores,
                  .single_core_gb_per_s = *inputs.cpu_single_core_gb_per_s,
                  .seconds_per_weight = *cycles / (*inputs.core_ghz * 1e9)};
}

}  // namespace

void check_figures(core::FigureCheck& check, const Calibration& calibration) {
  using core::Figure;
  check(Figure::Efficiency, calibration.efficiency)(Figure::CalibrationRatio, calibration.ratio)(
      Figure::TokensPerSec, calibration.measured_tokens_per_sec)(Figure::TokensPerSec,
                                                                 calibration.predicted_tokens_per_sec);
}

// A requested length is returned as it is, even above the model's own. Otherwise a model length of
// 131072 gives 4096, 2048 stays 2048, and 0 or an absent length gives 4096.
std::uint32_t plan_context(const core::ModelIR& ir, std::optional<std::uint32_t> requested) {
  if (requested) return *requested;
  if (ir.context_length && *ir.context_length > 0) return std::min(*ir.context_length, kDefaultPlanContext);
  return kDefaultPlanContext;
}

bool cores_modelled(const PredictionInputs& inputs, RuntimeKind runtime) {
  // Any quantisation stands for all: a runtime's kernel figures cover every one it runs.
  return cpu_cores_for(inputs, runtime, QuantizationStrategy::F16, 0).has_value();
}

double cpu_efficiency_for(const PredictionInputs& inputs, RuntimeKind runtime) {
  // The first calibration of the runtime wins, so the vector's order matters if a runtime appears
  // twice. The quantisation it was measured with plays no part.
  for (const Calibration& c : inputs.calibrations) {
    if (c.runtime == runtime) return c.efficiency;
  }
  return default_cpu_efficiency(cores_modelled(inputs, runtime));
}

// Unknown sizes are passed on as 0, with different effects in predict_decoding: zero weight bytes
// end in an `unknown` reason, while an unknown cache just adds no bytes. The bandwidth comes from
// the argument and not from `inputs`, which lets predict_config pass a scaled one.
DecodePrediction predict_with(const PredictionInputs& inputs, RuntimeKind runtime, QuantizationStrategy quantization,
                              std::uint32_t gpu_layers, std::uint32_t threads, std::optional<double> cpu_gb_per_s) {
  const core::ModelIR& ir = inputs.model.ir;
  const std::optional<WeightBytes> weights = model_weight_bytes(ir, quantization);
  const std::optional<KernelWork> work = kernel_work(ir, quantization);
  return predict_decoding(DecodeInputs{
      .weight_bytes = weights ? weights->per_token : 0.0,
      .kv_cache_bytes = kv_cache_bytes(ir, inputs.context_length).value_or(0.0),
      .weight_count = work ? work->weights_per_token() : 0.0,
      .block_count = core::block_count(ir).value_or(0),
      .gpu_layers = gpu_layers,
      .cpu_gb_per_s = cpu_gb_per_s,
      .gpu_gb_per_s = inputs.gpu_gb_per_s,
      .cpu_cores = cpu_cores_for(inputs, runtime, quantization, threads),
      .cpu_efficiency = cpu_efficiency_for(inputs, runtime),
      .gpu_efficiency = inputs.gpu_efficiency});
}

PromptPrediction predict_prompt_with(const PredictionInputs& inputs, RuntimeKind runtime,
                                     QuantizationStrategy quantization, std::uint32_t gpu_layers, std::uint32_t threads) {
  PromptPrediction none;
  const core::ModelIR& ir = inputs.model.ir;
  // The order of these tests decides which reason is reported when several apply.
  if (!ir.param_count) {
    none.unknown = "the model's parameter count is unknown";
  } else if (gpu_layers > 0) {
    none.unknown = "no GPU compute figure for prompt processing";
  } else if (!runtime_has_kernel_figures(runtime) || !inputs.kernels) {
    none.unknown = "no prompt figure for this runtime's kernels";
  } else if (!inputs.core_ghz) {
    none.unknown = "the core clock is unknown";
  }
  // Past this return both `kernels` and `core_ghz` hold values, which the dereferences below rely
  // on.
  if (!none.unknown.empty()) return none;
  const auto work = kernel_work(ir, quantization);
  const auto per_token = work ? prompt_cycles(work->per_prompt_token, *inputs.kernels) : std::nullopt;
  const auto per_batch = work ? prompt_cycles(work->per_prompt_batch, *inputs.kernels) : std::nullopt;
  // A missing `work` leaves both cycle figures absent, so the first two tests stop the evaluation
  // before the third dereferences it.
  if (!per_token || !per_batch || !(work->weights_per_prompt_token() > 0.0)) {
    none.unknown = "no prompt figure for these kernels on this processor";
    return none;
  }
  // Attention runs on the F16 cache with the floating kernels.
  const double attention = attention_per_prompt_token(ir, inputs.prompt_tokens).value_or(0.0) *
                           inputs.kernels->of(KernelFamily::F16).prompt_cycles_per_weight.value_or(0.0);
  const std::uint32_t cores = std::max<std::uint32_t>(inputs.hw.cpu.core_count, 1);
  // Attention cycles are spread over the weights to fit one per-weight figure: 6e9 kernel cycles
  // plus 2e9 for attention over 4e9 weights make 2 cycles per weight.
  return predict_prompt(PromptInputs{
      .weight_count = work->weights_per_prompt_token(),
      .threads = threads == 0 ? cores : threads,
      .core_count = cores,
      .core_ghz = *inputs.core_ghz,
      .cycles_per_weight = (*per_token + attention) / work->weights_per_prompt_token(),
      .prompt_tokens = inputs.prompt_tokens,
      .batch_cycles = *per_batch});
}

DecodePrediction predict_config(const PredictionInputs& inputs, const core::RuntimeConfig& config) {
  const std::uint32_t cores = std::max<std::uint32_t>(inputs.hw.cpu.core_count, 1);
  std::optional<double> cpu = inputs.cpu_gb_per_s;
  // With modelled cores, predict_decoding limits the reading by the thread count itself, so
  // scaling here as well would count it twice. Otherwise 4 threads on 8 cores turn 50 GB/s into
  // 25, while 16 threads are capped at 8 and keep 50.
  if (!cores_modelled(inputs, config.runtime) && cpu && config.threads > 0) {
    // Without the cores' figures, fewer threads than cores leave part of the bandwidth unused.
    *cpu *= static_cast<double>(std::min(config.threads, cores)) / static_cast<double>(cores);
  }
  return predict_with(inputs, config.runtime, config.quantization, config.gpu_layers, config.threads, cpu);
}

}  // namespace quenrith::optimizer
