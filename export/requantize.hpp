// Re-quantisation: a copy of a GGUF model written in the chosen quantisation by llama.cpp's
// `llama-quantize`.
//
// `quantize_gguf` checks that the tool is on PATH, then runs it once by name, without a shell
// and without a time limit, as `llama-quantize --allow-requantize INPUT OUTPUT TYPE` (the earlier
// edition passes no flag and its failure message ends after the exit code), with the
// caller's standard input, output and error (its progress reaches the user's terminal). Exit
// status 0 is success; the output file is not examined, and a file the tool left behind on
// failure stays. An output that names the input file itself (however spelled) is refused before
// anything starts, since the tool would truncate the model it reads. Blocks the calling thread
// while the tool runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/edition.hpp"
#include "core/enums.hpp"
#include "core/error.hpp"
#include "platform/process.hpp"

namespace quenrith::exporter {

// The tool's type argument: f16, q8_0, q4_k_m, q4_0, q6_k, q5_k_m, q3_k_m; Int8 and Int4 as q8_0
// and q4_0.
std::string_view quant_to_llama_quantize_type(core::QuantizationStrategy quantization);

// Errors: the tool missing from PATH or the output naming the input (nothing is started), the
// tool failing to start, or the tool ending with another status than 0 (its exit code as Some(n), or None after a signal).
core::Result<void> quantize_gguf(const std::filesystem::path& input, const std::filesystem::path& output,
                                 core::QuantizationStrategy quantization, const core::Edition& edition);

// The same with the tool's standard output and error captured instead of inherited (`Capture`):
// a measurement that makes many copies keeps its own progress lines readable. A failure then
// carries the lines of the tool's standard error that say why (core::failure_excerpt) as its cause.
// A kind made with an importance matrix (core/quantization_kinds.hpp) is given its matrix file
// (`--imatrix`); without one it fails before anything starts.
core::Result<void> quantize_gguf(const std::filesystem::path& input, const std::filesystem::path& output,
                                 core::QuantizationStrategy quantization, const core::Edition& edition,
                                 platform::Output tool_output,
                                 const std::optional<std::filesystem::path>& imatrix = std::nullopt);

}  // namespace quenrith::exporter
