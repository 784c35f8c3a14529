/*
 * Runs a GGUF model through an installed llama.cpp program and reads the generation speed from
 * what it prints. `initialize` picks the program and the flags that make it end by itself,
 * `load_model` checks the model, and `run_inference` builds its command from what both recorded.
 * The output goes to `parse_llama_timings`, which tries the log's timing lines first and the chat
 * summary second. Tool and model are recorded only after the checks before them have passed.
 */
#include "runtime/llamacpp.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/decimal.hpp"
#include "core/runtime_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/file_read.hpp"
#include "platform/path_lookup.hpp"
#include "runtime/adapter_support.hpp"
#include "runtime/extract_number.hpp"
#include "runtime/memory_estimate.hpp"

namespace quenrith::runtime {
namespace {

constexpr std::string_view kCompletionProgram = "llama-completion";
constexpr std::string_view kCliProgram = "llama-cli";
constexpr std::string_view kInstallHint =
    "install llama.cpp from https://github.com/ggml-org/llama.cpp/releases or via your package manager "
    "(e.g. brew install llama.cpp)";
// Prompt and generated tokens share the context, so 512 with 50 to generate leaves 462 for the
// prompt.
constexpr int kContextSize = 512;
constexpr int kTokensToGenerate = 50;
// Counts all runs, the first included.
constexpr int kAttemptsWhenTimingsLost = 3;

// The number before `marker`; a single decimal comma, printed by some builds under a non-C
// locale, is read as a point.
std::optional<double> number_before(std::string_view line, std::string_view marker) {
  // A piece that parses as it stands wins; only otherwise is a comma tried. "39,70" is then read
  // as 39.70, while a comma at either end or a second one, as in "1,259,50", gives absent.
  if (auto value = extract_f64_before(line, marker)) return value;
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto pieces = core::split_white_space(line.substr(0, at));
  if (pieces.empty()) return std::nullopt;
  std::string piece(pieces.back());
  const std::size_t comma = piece.find(',');
  if (comma == std::string::npos || comma == 0 || comma + 1 == piece.size() ||
      piece.find(',', comma + 1) != std::string::npos) {
    return std::nullopt;
  }
  piece[comma] = '.';
  return core::parse_f64(piece);
}

// The pair is tokens per second, then milliseconds per token, and `run_inference` relies on that
// order. A latency of 0 passes, a rate of 0 does not.
std::optional<std::pair<double, double>> usable(std::optional<double> rate, std::optional<double> latency) {
  if (!rate || !latency) return std::nullopt;
  // An infinite rate (a run timed at 0 ms) would win every comparison and cannot be stored.
  if (!std::isfinite(*rate) || *rate <= 0.0 || !std::isfinite(*latency) || *latency < 0.0) return std::nullopt;
  return std::pair{*rate, *latency};
}

bool is_generation_line(std::string_view line) {
  const std::size_t at = line.find("eval time");
  if (at == std::string_view::npos || line.find("tokens per second") == std::string_view::npos) return false;
  // "prompt eval time" contains "eval time" too, so the word just before the match tells the two
  // lines apart.
  const std::string_view before = core::trim(line.substr(0, at));
  return !before.ends_with("prompt");
}

}  // namespace

core::Result<void> LlamaCppAdapter::initialize(const core::RuntimeConfig& config) {
  std::string program(kCompletionProgram);
  auto path = platform::find_in_path(program);
  if (!path) {
    program = kCliProgram;
    path = platform::find_in_path(program);
  }
  if (!path) return core::fail(core::RuntimeError(core::NotInstalled{std::string(kCliProgram), std::string(kInstallHint)}));

  // Both probes need the path, so they come before `record_tool`, which takes it by move. A
  // missing version is not an error.
  auto version = capture_version(*path);
  // llama-completion never chats when told not to; llama-cli needs its own ending flag.
  std::vector<std::string> finish =
      program == kCompletionProgram ? std::vector<std::string>{"-no-cnv"} : llama_cli_finish_args(*path);

  record_tool(std::move(*path), config);
  version_ = std::move(version);
  program_ = std::move(program);
  finish_args_ = std::move(finish);
  return {};
}

core::Result<void> LlamaCppAdapter::load_model(const core::ModelInfo& model) {
  if (auto accepted = require_format(model, core::ModelFormat::GGUF, "llama.cpp"); !accepted) return accepted;
  if (auto present = require_model_file(model); !present) return present;
  auto magic = read_magic(model.path);
  if (!magic) {
    return core::fail(
        core::RuntimeError(core::ModelLoadFailed{core::display_path(model.path), magic.error().message()}));
  }
  // The message lists the bytes as decimal numbers: a ZIP archive shows [80, 75, 3, 4].
  if (*magic != std::array<std::uint8_t, 4>{'G', 'G', 'U', 'F'}) {
    return core::fail(core::RuntimeError(core::UnsupportedConfiguration{fmt::format(
        "file does not start with GGUF magic bytes (got [{}])", fmt::join(*magic, ", "))}));
  }
  record_model(model);
  return {};
}

core::Result<core::BenchmarkResult> LlamaCppAdapter::run_inference(std::string_view prompt) const {
  // Comes first because the arguments below dereference `model()` and `config()`.
  auto command = ready_command();
  if (!command) return core::fail(command.error());
  command->args = {"-m",
                   core::display_path(model()->path),
                   "--threads",
                   std::to_string(config()->threads),
                   "--n-gpu-layers",
                   std::to_string(config()->gpu_layers),
                   "--ctx-size",
                   std::to_string(kContextSize),
                   "-p",
                   std::string(prompt),
                   "--n-predict",
                   std::to_string(kTokensToGenerate)};
  command->args.insert(command->args.end(), finish_args_.begin(), finish_args_.end());

  // Released builds write their log from a thread they do not wait for at exit, so a run that
  // succeeded can end before its timing lines are out; such a run is repeated a few times.
  for (int attempt = 1;; ++attempt) {
    // Passed without a move, so the command stays whole for the next attempt. A run that cannot be
    // made or is unsuccessful returns at once; only absent or unusable timings lead to a repeat.
    auto run = run_bounded(*command);
    if (!run) return inference_failed(run.error().message());
    if (!run->result.success()) return unsuccessful_run(program_, *run);

    // Timing lines go to standard error; the chat client's summary to standard output.
    const std::string output =
        core::lossy_utf8(run->result.stderr_bytes) + "\n" + core::lossy_utf8(run->result.stdout_bytes);
    // With standard error in front, its timing lines are met before any similar text the model
    // generated; the line break keeps the two streams from sharing a line.
    if (const auto timings = parse_llama_timings(output)) {
      return core::BenchmarkResult{timings->first, timings->second, estimate_memory_mb(*model(), *config())};
    }
    if (attempt == kAttemptsWhenTimingsLost) {
      return inference_failed(fmt::format("could not parse timing output from {}", program_));
    }
  }
}

std::optional<std::string> capture_version(const std::filesystem::path& binary) {
  platform::Command command;
  command.program = binary.string();
  command.args = {"--version"};
  auto run = run_bounded(std::move(command));
  // The exit code is not considered: whatever was printed counts unless the run could not be made
  // or timed out.
  if (!run || run->result.termination == platform::Termination::TimedOut) return std::nullopt;
  std::string version = decoded_trimmed(run->result.stdout_bytes);
  if (version.empty()) version = decoded_trimmed(run->result.stderr_bytes);
  return version;
}

std::vector<std::string> llama_cli_finish_args(const std::filesystem::path& binary) {
  platform::Command command;
  command.program = binary.string();
  command.args = {"--help"};
  auto run = run_bounded(std::move(command));
  if (!run) return {};
  const std::string help = core::lossy_utf8(run->result.stdout_bytes) + core::lossy_utf8(run->result.stderr_bytes);
  // The long name is looked for and the short form passed on. A build that lists both flags gets
  // -st, one that lists neither gets no extra argument.
  if (help.find("--single-turn") != std::string::npos) return {"-st"};
  if (help.find("--no-conversation") != std::string::npos) return {"-no-cnv"};
  return {};
}

core::Result<std::array<std::uint8_t, 4>> read_magic(const std::filesystem::path& path) {
  const auto start = platform::read_file_start(path, 4);
  if (!start) return core::fail(start.error());
  // The copy below reads four bytes regardless, so a shorter file has to stop here.
  if (start->size() < 4) return core::fail("unexpected end of file while reading the first 4 bytes");
  std::array<std::uint8_t, 4> magic{};
  std::memcpy(magic.data(), start->data(), magic.size());
  return magic;
}

std::optional<std::pair<double, double>> parse_llama_timings(std::string_view output) {
  const std::vector<std::string_view> lines = core::split_lines(output);
  for (std::string_view line : lines) {
    if (!is_generation_line(line)) continue;
    // The first generation line decides, even when it holds no number.
    return usable(number_before(line, "tokens per second"), number_before(line, "ms per token"));
  }
  // Reached only when there was no generation line; one with unusable numbers has already returned
  // absent.
  for (std::string_view line : lines) {
    const std::size_t at = line.find("Generation:");
    if (at == std::string_view::npos) continue;
    // The cut matters because `number_before` stops at the first "t/s": in "Prompt: 100.0 t/s |
    // Generation: 40.0 t/s" the whole line would give 100.0.
    const std::string_view after = line.substr(at + std::string_view("Generation:").size());
    if (after.find("t/s") == std::string_view::npos) continue;
    const auto rate = number_before(after, "t/s");
    // Only the rate is read here and the latency follows from it: 40.0 tokens per second give 1000
    // / 40 = 25 ms per token. `usable` refuses a rate of 0 whatever the quotient.
    return usable(rate, rate ? std::optional<double>(1000.0 / *rate) : std::nullopt);
  }
  return std::nullopt;
}

}  // namespace quenrith::runtime
