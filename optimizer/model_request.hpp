// The model request the jobs share: the format word, the model file opened and inspected, the
// machine profiled (or a named GPU put in its place), and the output path a job writes to.
//
// `read_model` and `profile_for` touch the file system and the machine; the rest are pure
// functions. Safe from any thread that does not modify the environment concurrently.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/edition.hpp"
#include "core/enums.hpp"
#include "core/error.hpp"
#include "core/records.hpp"

namespace quenrith::optimizer {

// The caller's format word when given, else the file's extension ("gguf" or "onnx", any letter
// case); otherwise "cannot tell the format of {path} from its name; pass format='gguf' or
// format='onnx'".
core::Result<core::ModelFormat> model_format_of(const std::filesystem::path& model_path,
                                                const std::optional<std::string>& format);

// "onnx" or "gguf" in any ASCII letter case; otherwise the error
// "unknown model format '{lower-cased}'; expected 'onnx' or 'gguf'".
core::Result<core::ModelFormat> parse_model_format(std::string_view format);

// The model file opened and inspected: "cannot open model file '{path}'" over the system's reason
// when it cannot be opened for reading (missing, a directory, a FIFO, a device); a file whose
// header cannot be parsed gives a ModelInfo without figures.
core::Result<core::ModelInfo> read_model(const std::filesystem::path& model_path, core::ModelFormat format,
                                        const core::Edition& edition);

// The model file opened as by `read_model`, then read by the reader of `format` whatever its name
// (model_ir::parse_model_as): a file that is not such a model fails with the reader's error, the
// one analyze_model gives for it.
core::Result<core::ModelInfo> read_model_as_given(const std::filesystem::path& model_path, core::ModelFormat format,
                                                  const core::Edition& edition);

// The caller's path and format, with the inspection's description when it succeeded and an
// empty one after a failed inspection.
core::ModelInfo model_info(const std::filesystem::path& model_path, core::ModelFormat format,
                           const core::Result<core::ModelIR>& inspection);

// `output_path` unchanged when given; else "{stem}-optimized.gguf" beside the input (in the
// working directory for a bare file name), the stem being the last component without its final
// extension (a leading dot starts none) or "model" when there is no last component (the root,
// or a path ending in ".."), in its display form.
std::filesystem::path derive_output_path(const std::filesystem::path& input,
                                         const std::optional<std::string>& output_path);

// `hw` with the GPU named `gpu` (already lower-cased; the table in hardware/gpu/gpu_table.hpp)
// in place of the detected one; unchanged without a name. Errors: an unknown GPU name.
core::Result<core::HardwareProfile> with_named_gpu(core::HardwareProfile hw, const std::optional<std::string>& gpu);

}  // namespace quenrith::optimizer
