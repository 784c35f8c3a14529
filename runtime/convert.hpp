// Converting model files between GGUF and ONNX through the package's Python scripts.
//
// `gguf_to_onnx` and `onnx_to_gguf` find `python3` on PATH and the edition's converter script
// (gguf_to_onnx_runner.py or onnx_to_gguf_runner.py, see script_location.hpp), send the script
// one request on standard input, the compact JSON object {"input_path":..,"output_path":..}
// (paths as UTF-8, invalid bytes replaced), and return the output path that the script reports
// on standard output. They look neither at the input file nor at the output's directory: the
// script checks both and reports what is wrong. The path is returned exactly as reported, not
// made absolute and not checked to exist; the script's exit status is not looked at.
//
// Failures: no python3 -> a RuntimeError `NotInstalled` for "python3"; every other failure is
// a plain Error with the texts of run_converter below or the script-not-found text. Nothing is
// retried and nothing is removed after a failure. The call blocks the calling thread for as long
// as the script runs (no time limit); calls share nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"

namespace quenrith::runtime {

// A converter's reply: each member may be missing or null; other members are ignored. The array
// form [output_path, error] is accepted as well.
struct ConvertResponse {
  std::optional<std::string> output_path;
  std::optional<std::string> error;
};

core::Result<std::filesystem::path> gguf_to_onnx(const std::filesystem::path& input,
                                                 const std::filesystem::path& output, const core::Edition& edition);
core::Result<std::filesystem::path> onnx_to_gguf(const std::filesystem::path& input,
                                                 const std::filesystem::path& output, const core::Edition& edition);

// The converter script named by the last "/"-separated piece of `workspace_rel_path`, which is
// the script's place in a source checkout ("python/{product}/{script}"), searched with every
// step of the helper-script lookup, the conversion-only ones included.
std::optional<std::filesystem::path> find_runner(const core::Edition& edition, std::string_view workspace_rel_path);

// Runs `python runner` with `request` (compact JSON) on its standard input, reads the whole of
// its standard output as one ConvertResponse and returns its output path. Messages:
//   cannot start                 "failed to spawn conversion process: {system text}"
//   feeding or waiting fails     the system text alone
//   output not one response      "conversion process returned invalid output (stderr: {stderr})",
//                                stderr quoted by the lines that say why (core::failure_excerpt)
//   `error` present              its text, unchanged (it wins over `output_path`)
//   no `output_path`             "conversion succeeded but no output_path was returned"
core::Result<std::filesystem::path> run_converter(const std::filesystem::path& python,
                                                  const std::filesystem::path& runner, const core::JsonValue& request);

// One JSON value, white space around it allowed, as a ConvertResponse; absent when it is not.
std::optional<ConvertResponse> parse_convert_response(std::string_view output);

}  // namespace quenrith::runtime
