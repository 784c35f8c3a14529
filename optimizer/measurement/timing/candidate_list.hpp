// The candidate list of a measurement: the staged pipeline's grid on the runtimes its
// preselection keeps and whose programs are installed, the runtime's default configuration
// among them, ordered so that a budget that runs out leaves the likely winners measured.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/edition.hpp"
#include "core/progress.hpp"
#include "core/records.hpp"
#include "optimizer/measurement/copies/run_files.hpp"
#include "optimizer/prediction/config_prediction.hpp"

namespace quenrith::optimizer {

// The quantised copies of a GGUF model a measurement bounded by quality tries, finest first:
// the staged grid's, the steps people use between 8 and 3 bits, and between 4 and 3 bits the
// copies made with an importance matrix (core/quantization_kinds.hpp), which spend the same bits
// where they count.
inline constexpr std::array kGgufCopyQuantizations = {
    core::QuantizationStrategy::Q8_0,           core::QuantizationStrategy::Q6_K,
    core::QuantizationStrategy::Q5_K_M,         core::QuantizationStrategy::Q4_K_M_imatrix,
    core::QuantizationStrategy::Q4_K_M,         core::QuantizationStrategy::Q4_K_S_imatrix,
    core::QuantizationStrategy::IQ4_NL,         core::QuantizationStrategy::IQ4_XS,
    core::QuantizationStrategy::Q4_0,           core::QuantizationStrategy::Q3_K_M_imatrix,
    core::QuantizationStrategy::Q3_K_M,         core::QuantizationStrategy::IQ3_M};

// What `quality` scores by default: the standard steps, and two made with a matrix beside them
// (Q4_K_M's twin, and IQ4_XS at Q4_0's size), so the matrix's difference shows.
inline constexpr std::array kQualityReportQuantizations = {
    core::QuantizationStrategy::Q8_0,   core::QuantizationStrategy::Q6_K,           core::QuantizationStrategy::Q5_K_M,
    core::QuantizationStrategy::Q4_K_M, core::QuantizationStrategy::Q4_K_M_imatrix, core::QuantizationStrategy::IQ4_XS,
    core::QuantizationStrategy::Q4_0,   core::QuantizationStrategy::Q3_K_M};

// The staged pipeline's grid, on the runtimes Stage 3 keeps. With `quality_steps` (a choice
// bounded by quality), a GGUF model's runtimes also try every quantisation of
// kGgufCopyQuantizations, in the threads, batch and GPU layers they try Q4_K_M with.
std::vector<core::RuntimeConfig> measured_grid(const core::ModelInfo& model, const core::HardwareProfile& hw,
                                               bool quality_steps);

// Drops the configurations of runtimes whose programs are missing, naming each program once
// (a line on `sink` and a note).
void keep_installed(std::vector<core::RuntimeConfig>& grid, const core::Edition& edition, core::LineSink& sink,
                    std::vector<std::string>& notes);

// llama.cpp as it runs untuned: every core, nothing offloaded (`gpu_layers` across servers, where
// every layer is placed on them), the source's own quantisation (the most precise one measured
// when the source's kind is not among them); added to `grid` when missing. Absent without
// llama.cpp configurations.
std::optional<std::size_t> default_config(std::vector<core::RuntimeConfig>& grid, const core::HardwareProfile& hw,
                                          const RunFiles& files, std::uint32_t gpu_layers = 0);

// Predicted decoding speed first, fastest first; configurations without a prediction after
// them, in the order of the model-blind estimate.
void order_by_prediction(std::vector<core::RuntimeConfig>& grid, const PredictionInputs* inputs,
                         const core::HardwareProfile& hw);

}  // namespace quenrith::optimizer
