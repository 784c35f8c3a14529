/*
 * Builds the candidate grid of the earlier edition and, after benchmarking, can replace failed
 * llama.cpp outcomes with estimates. The model's format picks the runtimes and the GPU widens the
 * choice. Estimates step in only when every llama.cpp outcome failed because its tool was missing,
 * so measured and estimated llama.cpp figures are never mixed in one list.
 */
#include "optimizer/earlier_search.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/edition.hpp"
#include "core/weights.hpp"
#include "optimizer/estimate.hpp"
#include "optimizer/search.hpp"

namespace quenrith::optimizer {

using core::QuantizationStrategy;
using core::RuntimeKind;

bool has_trt_capable_gpu(const core::HardwareProfile& hw) {
  // A missing GPU or an unknown compute capability counts as not capable; 7.0 passes and 6.1 does
  // not.
  return hw.gpu && hw.gpu->compute_capability && hw.gpu->compute_capability->major >= 7;
}

std::vector<core::RuntimeConfig> generate_candidates_earlier(const core::HardwareProfile& hw,
                                                             const core::ModelInfo& model) {
  std::vector<CandidatePair> pairs;
  // Every format other than GGUF takes the ONNX branch.
  if (model.format == core::ModelFormat::GGUF) {
    for (QuantizationStrategy q : {QuantizationStrategy::Q4_K_M, QuantizationStrategy::Q4_0, QuantizationStrategy::Q8_0,
                                   QuantizationStrategy::F16}) {
      pairs.push_back({RuntimeKind::LlamaCpp, q});
    }
  } else {
    pairs.push_back({RuntimeKind::OnnxRuntime, QuantizationStrategy::F16});
    pairs.push_back({RuntimeKind::OnnxRuntime, QuantizationStrategy::Int8});
    if (has_trt_capable_gpu(hw)) {
      pairs.push_back({RuntimeKind::TensorRT, QuantizationStrategy::F16});
      pairs.push_back({RuntimeKind::TensorRT, QuantizationStrategy::Int8});
    }
  }
  // Without a GPU the only layer count offered is 0, which offloads nothing.
  const std::vector<std::uint32_t> layers =
      hw.gpu ? std::vector<std::uint32_t>{0, 10, 20, 33} : std::vector<std::uint32_t>{0};
  return assemble_grid(std::move(pairs), hw, model, layers, 512);
}

core::BenchmarkResult estimate_llamacpp_earlier(const core::RuntimeConfig& config, const core::ModelInfo& model,
                                                const core::HardwareProfile& hw) {
  const double tokens_per_sec = estimate_tokens_per_sec(config, hw);
  // In decimal megabytes: 7 billion parameters at one byte each give 7000. An unknown parameter
  // count reports a peak of 0.
  const double weights = model.param_count ? static_cast<double>(*model.param_count) *
                                                 core::bytes_per_param(config.quantization) / 1'000'000.0
                                           : 0.0;
  return core::BenchmarkResult{
      .tokens_per_sec = tokens_per_sec,
      .latency_ms = 1000.0 / tokens_per_sec,
      .peak_memory_mb = core::saturating_u64(weights),
  };
}

// Takes the list by value and returns it in the same order; outcomes of other runtimes are left as
// they are.
std::vector<BenchmarkOutcome> apply_llamacpp_estimates_earlier(std::vector<BenchmarkOutcome> results,
                                                               const core::ModelInfo& model,
                                                               const core::HardwareProfile& hw, LineSink& sink) {
  const auto missing_tool = [](const BenchmarkOutcome& outcome) {
    if (outcome.result) return false;
    // The whole error chain is searched, since the phrase may sit below messages added on the way
    // up. The match is on text, so rewording that message would switch the estimates off.
    const auto messages = outcome.result.error().chain_messages();
    return std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
      return message.find("was not found in PATH") != std::string::npos;
    });
  };
  bool any = false;
  for (const BenchmarkOutcome& outcome : results) {
    if (outcome.config.runtime != RuntimeKind::LlamaCpp) continue;
    any = true;
    // A single llama.cpp success, or a failure for another reason, returns the list untouched.
    if (!missing_tool(outcome)) return results;
  }
  // Covers an empty list and one without llama.cpp, where the notice below would be out of place.
  if (!any) return results;

  // Written once per call, however many outcomes are replaced.
  sink.line(fmt::format("{}llama-cli not found \u2014 using hardware-aware estimates for GGUF configs",
                        core::kEarlierEdition.log_prefix()));
  for (BenchmarkOutcome& outcome : results) {
    if (outcome.config.runtime == RuntimeKind::LlamaCpp) {
      outcome.result = estimate_llamacpp_earlier(outcome.config, model, hw);
    }
  }
  return results;
}

}  // namespace quenrith::optimizer
