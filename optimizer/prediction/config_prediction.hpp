// config_prediction: the decoding speed of one configuration of a model on a machine, from the
// figures the machine record keeps (read bandwidths, core clock, calibrations) and the model's
// shape.
//
// The processor of a runtime whose kernels have figures (llama.cpp, Ollama: this machine's kernel
// probe or the instruction-set table, kernel_figures.hpp) is modelled by its cores
// (decoding_model.hpp, CpuCores); any other by its bandwidth over an efficiency. Prompt
// processing is predicted for the same runtimes from the kernels' prompt figures. A
// calibration kept for a runtime replaces its default efficiency. Pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/enums.hpp"
#include "core/plausible_figures.hpp"
#include "core/records.hpp"
#include "optimizer/prediction/decoding_model.hpp"
#include "optimizer/prediction/kernel_figures.hpp"
#include "optimizer/prediction/prompt_model.hpp"

namespace quenrith::optimizer {

// The context a prediction assumes when the caller names none: the model's own, at most this
// many tokens (llama.cpp's long-standing default), since a full 128k-token cache is rarely wanted.
inline constexpr std::uint32_t kDefaultPlanContext = 4096;

// What one measured run taught about a runtime on this machine's processor.
struct Calibration {
  core::RuntimeKind runtime = core::RuntimeKind::LlamaCpp;
  double efficiency = 0.0;  // the efficiency used before times `ratio`: replaces the default
  double ratio = 0.0;       // measured over the prediction made with the efficiency used before
  core::QuantizationStrategy quantization = core::QuantizationStrategy::F16;  // of the run
  double measured_tokens_per_sec = 0.0;
  double predicted_tokens_per_sec = 0.0;
  std::string measured_at;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
};

// The calibration's efficiency, ratio and speeds against their physical bounds: what a run may
// store and a record may hold.
void check_figures(core::FigureCheck& check, const Calibration& calibration);

struct PredictionInputs {
  core::ModelInfo model;
  core::HardwareProfile hw;              // the GPU replaced by the named one, if any
  std::optional<double> cpu_gb_per_s;    // decimal GB/s, all cores reading
  std::optional<double> cpu_single_core_gb_per_s;
  std::optional<double> core_ghz;
  std::optional<double> gpu_gb_per_s;
  double gpu_efficiency = kDefaultGpuEfficiency;
  std::uint32_t context_length = kDefaultPlanContext;
  std::uint32_t prompt_tokens = kDefaultPromptTokens;
  // llama.cpp's kernels on this machine; absent: the figures of the processor they were first
  // measured on (cpu_cycles_per_weight), without prompt figures.
  std::optional<KernelFigures> kernels;
  // What measured runs taught on this machine, for ranking other runtimes' configurations.
  std::vector<Calibration> calibrations;
};

// The context a request gets: the caller's, else the model's own capped at kDefaultPlanContext.
std::uint32_t plan_context(const core::ModelIR& ir, std::optional<std::uint32_t> requested);

// Whether `runtime`'s processor is modelled by its cores: a runtime with kernel figures has one
// for every quantisation, and the machine's single-core bandwidth and clock are known.
bool cores_modelled(const PredictionInputs& inputs, core::RuntimeKind runtime);

// The processor efficiency `runtime`'s predictions use: its calibration's, else the default of
// the form its processor is modelled in.
double cpu_efficiency_for(const PredictionInputs& inputs, core::RuntimeKind runtime);

// The weights and the cache of one configuration, on every core (`threads` 0) or on `threads`,
// the processor reading at `cpu_gb_per_s`.
DecodePrediction predict_with(const PredictionInputs& inputs, core::RuntimeKind runtime,
                              core::QuantizationStrategy quantization, std::uint32_t gpu_layers, std::uint32_t threads,
                              std::optional<double> cpu_gb_per_s);

// Prompt processing of one configuration on `threads` (0: every core); absent with GPU layers
// (no GPU compute figure), for a runtime without kernel figures, or without the clock.
PromptPrediction predict_prompt_with(const PredictionInputs& inputs, core::RuntimeKind runtime,
                                     core::QuantizationStrategy quantization, std::uint32_t gpu_layers,
                                     std::uint32_t threads);

// The predicted decoding speed of one configuration as a measurement would run it, with its
// threads (0: every core; more than the cores gain nothing).
DecodePrediction predict_config(const PredictionInputs& inputs, const core::RuntimeConfig& config);

}  // namespace quenrith::optimizer
