#include "export/gguf_source.hpp"

#include <string>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/path_lookup.hpp"
#include "platform/process.hpp"
#include "platform/time_bound.hpp"

namespace quenrith::exporter {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScript = "convert_hf_to_gguf.py";
constexpr std::string_view kBundleModel = "model.gguf";

// The path's bytes when they are valid UTF-8, else `fallback`: the script is handed text only.
std::string utf8_or(const fs::path& path, std::string_view fallback) {
  return core::is_valid_utf8(path.native()) ? path.native() : std::string(fallback);
}

}  // namespace

core::Result<fs::path> resolve_gguf(const fs::path& model_path, const fs::path& output_dir) {
  // extension() treats a name like ".onnx" as having none, and compares bytes exactly.
  if (model_path.extension().native() == ".onnx") return convert_onnx_to_gguf(model_path, output_dir);
  return model_path;
}

core::Result<fs::path> convert_onnx_to_gguf(const fs::path& model_path, const fs::path& output_dir) {
  const auto script = platform::find_in_path(kScript);
  if (!script) return core::fail("ONNX-to-GGUF conversion requires llama.cpp's convert_hf_to_gguf.py on PATH");

  const fs::path output = output_dir / kBundleModel;
  platform::Command command{
      .program = "python3",
      .args = {utf8_or(*script, kScript), utf8_or(model_path, ""), "--outfile", utf8_or(output, kBundleModel)},
      // The script reads nothing; it runs in a process group of its own, where reading the
      // terminal would stop it. Its progress goes to the caller's terminal.
      .stdin_mode = platform::Input::Empty,
      .stdout_mode = platform::Output::Inherit,
      .stderr_mode = platform::Output::Inherit,
      .time_limit = platform::tool_time_limit(),
  };
  auto run = platform::run_process(command);
  if (!run) return core::fail(run.error());
  if (run->success()) return output;
  if (run->termination == platform::Termination::TimedOut) {
    return core::fail(platform::timed_out_reason(kScript, *command.time_limit, platform::kToolTimeoutVariable));
  }
  const auto code = run->exit_code();
  return core::fail(fmt::format("{} failed with exit code {}", kScript,
                                code ? fmt::format("Some({})", *code) : std::string("None")));
}

}  // namespace quenrith::exporter
