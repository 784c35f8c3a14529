/*
 * Makes an importance matrix by running llama-imatrix as a child process, and hands back an
 * earlier one while its manifest still matches. A caller first gets a recipe, which settles the
 * chunk size and digests the inputs into a key. It then passes the recipe on, and the key alone
 * names the file to look for. A new matrix is written under a partial name and takes its final
 * name, with a manifest, only after the tool succeeded. Failures come back as error results with
 * the cause inside.
 */
#include "optimizer/measurement/copies/importance_matrix.hpp"

#include <unistd.h>

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/records.hpp"
#include "core/utf8.hpp"
#include "optimizer/measurement/copies/copy_manifest.hpp"
#include "optimizer/measurement/quality/perplexity_run.hpp"
#include "optimizer/measurement/quality/text_slices.hpp"
#include "platform/path_lookup.hpp"
#include "platform/process.hpp"
#include "platform/sha256.hpp"
#include "platform/time_bound.hpp"
#include "runtime/llamacpp.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;

// Runs llama-imatrix into `output`.
core::Result<void> run_imatrix(const MatrixRecipe& recipe, const fs::path& output) {
  platform::Command command;
  command.program = std::string(kImatrixTool);
  // Paths are passed as their bytes; the perplexity it would print costs time and is not used.
  command.args = {"-m", recipe.model.string(), "-f", recipe.calibration.string(),
                  "-c", std::to_string(recipe.context), "-t", std::to_string(recipe.threads)};
  // The tool gets one -ngl either way: placement arguments bring their own, and without them -ngl
  // 0 keeps the model's layers off the GPU.
  if (recipe.placement_args.empty()) {
    command.args.insert(command.args.end(), {"-ngl", "0"});
  } else {
    command.args.insert(command.args.end(), recipe.placement_args.begin(), recipe.placement_args.end());
  }
  command.args.insert(command.args.end(), {"--no-ppl", "-o", output.string()});
  command.stdin_mode = platform::Input::Empty;
  command.time_limit = platform::tool_time_limit();
  auto run = platform::run_process(command);
  if (!run) return core::fail(run.error().context(fmt::format("failed to run {}", kImatrixTool)));
  // Tested before the general failure below, so that the error names the time limit and the
  // variable that sets it, not a signal or exit code.
  if (run->termination == platform::Termination::TimedOut) {
    return core::fail(platform::timed_out_reason(kImatrixTool, *command.time_limit, platform::kToolTimeoutVariable));
  }
  if (!run->success()) {
    // Both streams are searched, since the tool may complain on either, and bytes that are not
    // UTF-8 must not spoil the message.
    const std::string said =
        tool_error_lines(core::lossy_utf8(run->stdout_bytes) + "\n" + core::lossy_utf8(run->stderr_bytes));
    const auto code = run->exit_code();
    return core::fail(core::Error(said.empty() ? std::string("it printed nothing") : said)
                          .context(code ? fmt::format("{} exited with code {}", kImatrixTool, *code)
                                        : fmt::format("{} was killed by signal {}", kImatrixTool, run->code)));
  }
  // An exit status of 0 does not prove that a matrix exists, so a missing file and an empty one
  // both count as failure. The error_code overload keeps a missing file from throwing.
  std::error_code failure;
  const auto size = fs::file_size(output, failure);
  if (failure || size == 0) return core::fail(fmt::format("{} exited without writing a matrix", kImatrixTool));
  return {};
}

}  // namespace

// Worked example: 5066 bytes at 6 bytes a token give 844 tokens. 512 would need 1024 of them, so
// it is halved to 256, which needs 512 and fits.
std::optional<std::uint32_t> matrix_context(std::uint64_t text_bytes, std::optional<std::uint32_t> model_context) {
  const std::uint64_t tokens = text_bytes / kBytesPerTokenAllowance;
  std::uint32_t cap = kMostMatrixContext;
  // A model context under the minimum is ignored instead of lowering the cap: 8 leaves it at 512,
  // while 300 lowers it to 300 and the result to 256.
  if (model_context && *model_context >= kLeastMatrixContext) cap = std::min(cap, *model_context);
  // The largest power of two within the cap, halved until the text holds two chunks of it.
  std::uint32_t context = 1;
  while (context * 2 <= cap) context *= 2;
  while (context >= kLeastMatrixContext && std::uint64_t{2} * context > tokens) context /= 2;
  // The halving stops as soon as it drops below the minimum, so even a text of no bytes ends here,
  // at 16, with no context.
  if (context < kLeastMatrixContext) return std::nullopt;
  return context;
}

core::Result<MatrixRecipe> matrix_recipe(const fs::path& model, const fs::path& calibration,
                                         std::uint64_t calibration_bytes, std::optional<std::uint32_t> model_context,
                                         std::uint32_t threads) {
  const auto tool = platform::find_in_path(kImatrixTool);
  if (!tool) {
    return core::fail(fmt::format("{} not found \u2014 install llama.cpp to make copies with an importance matrix",
                                  kImatrixTool));
  }
  // The tool and the text's length are settled before the digests, which have to read each file to
  // its end.
  const auto context = matrix_context(calibration_bytes, model_context);
  if (!context) {
    return core::fail(fmt::format("the calibration text '{}' is too short for an importance matrix: {} bytes",
                                  core::display_path(calibration), calibration_bytes));
  }
  const auto model_digest = platform::sha256_file_hex(model);
  if (!model_digest) return core::fail(fmt::format("could not digest the model '{}'", core::display_path(model)));
  const auto text_digest = platform::sha256_file_hex(calibration);
  if (!text_digest) {
    return core::fail(fmt::format("could not digest the calibration text '{}'", core::display_path(calibration)));
  }
  // A tool that reports no version still gets a key, with an empty last field.
  const std::string version = runtime::capture_version(*tool).value_or("");
  // Newlines keep the four fields apart. Threads and placement stay out, so changing them finds
  // the same matrix.
  const auto key = platform::sha256_hex(fmt::format("{}\n{}\n{}\n{}", *model_digest, *text_digest, *context,
                                                    version.substr(0, version.find('\n'))));
  if (!key) return core::fail("could not digest the importance matrix's recipe");
  return MatrixRecipe{.model = model,
                      .calibration = calibration,
                      .context = *context,
                      .threads = std::max<std::uint32_t>(threads, 1),
                      .key = key->substr(0, 16)};
}

fs::path matrix_file(const fs::path& directory, const MatrixRecipe& recipe) {
  return directory / fmt::format("imatrix-{}.gguf", recipe.key);
}

// The file is checked even when reuse is refused, so that whatever holds the name is removed
// before the run. A run that then fails leaves no matrix under that name.
core::Result<ImportanceMatrix> importance_matrix(const MatrixRecipe& recipe, const fs::path& directory, bool reuse) {
  const fs::path file = matrix_file(directory, recipe);
  ImportanceMatrix result{.path = file, .reused = false, .seconds = 0.0, .replaced_because = {}};
  const CopyCheck check = check_copy(file);
  if (check.state == CopyState::Trusted && reuse) {
    result.reused = true;
    return result;
  }
  if (check.state == CopyState::Untrusted) result.replaced_because = check.problem;
  if (check.state != CopyState::Missing) remove_copy(file);

  std::error_code failure;
  fs::create_directories(directory, failure);
  if (failure) {
    return core::fail(core::Error(failure.message()).context(fmt::format("create '{}'", core::display_path(directory))));
  }
  // A name of this process's own, as the copies have: two calls never write one file.
  const fs::path partial = directory / fmt::format(".imatrix-{}.{}.partial", recipe.key, ::getpid());
  // A steady clock is not moved by changes to the system time. The span covers the tool's run,
  // without the digests or the installation.
  const auto started = std::chrono::steady_clock::now();
  // The result of the clean-up is ignored, so the caller sees why the run failed.
  if (auto made = run_imatrix(recipe, partial); !made) {
    fs::remove(partial, failure);
    return core::fail(made.error());
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (auto installed = install_copy(partial, file, "importance matrix"); !installed) return core::fail(installed.error());
  return result;
}

}  // namespace quenrith::optimizer
