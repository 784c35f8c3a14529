// optimize: the system's main job, from a model file to its best configuration and the model
// re-quantised to it.
//
// In order: the format word is checked; the model file must open for reading (a path that does
// not exist, or names a directory, a FIFO or a device, fails before anything runs); the model is
// inspected (a file whose header cannot be parsed only leaves its figures absent); the machine is profiled and, when the request names a GPU, planned for that
// GPU instead (the table in hardware/gpu/gpu_table.hpp); the edition's pipeline runs to the end
// on the calling thread; then llama-quantize re-quantises the model to the chosen quantisation.
// A failed re-quantisation is not an error: the outcome has no output path, and the current
// edition says why in a warning line. Every progress line goes to `sink`.
//
// Errors: the format word, "cannot open model file '{path}'" over the system's reason, an unknown
// GPU name, or the pipeline's error with its whole chain.
// Knows nothing of Python; the binding layer converts the arguments and the result.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/edition.hpp"
#include "core/enums.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "core/progress.hpp"
#include "optimizer/model_request.hpp"

namespace quenrith::optimizer {

struct OptimizeRequest {
  std::filesystem::path model_path;
  std::optional<std::string> format;  // "gguf" or "onnx", in any ASCII letter case; absent: from the extension
  // A GPU name to plan for, already lower-cased; absent keeps the detected GPU.
  std::optional<std::string> gpu;
  std::optional<double> max_latency_ms;
  std::optional<std::string> output_path;  // absent derives it from the model path
  bool use_cache = true;                   // only where the edition has a result cache
};

struct OptimizeOutcome {
  core::OptimizationResult result;
  std::optional<std::filesystem::path> output_path;  // the re-quantised model; absent when that failed
};

core::Result<OptimizeOutcome> optimize(const OptimizeRequest& request, const core::Edition& edition, core::LineSink& sink);

}  // namespace quenrith::optimizer
