/*
 * Makes a model file runnable by tag for as long as the object lives. ensure() asks `ollama show`
 * first and runs `ollama create` only when that does not succeed; a tag it creates goes into
 * created_, which the destructor walks to remove them.
 */
#include "optimizer/measurement/timing/ollama_registration.hpp"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "core/failure_excerpt.hpp"
#include "core/records.hpp"
#include "platform/file_write.hpp"
#include "platform/process.hpp"
#include "runtime/ollama.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;

platform::Command ollama(std::vector<std::string> args) {
  platform::Command command;
  command.program = "ollama";
  command.args = std::move(args);
  // Registering copies a model into Ollama's store: minutes for a large one, never hours.
  command.time_limit = std::chrono::minutes(30);
  return command;
}

// What the tool said, for an error message: the lines that say why.
std::string last_words(const platform::ProcessResult& run) {
  std::string said = core::failure_excerpt(run.stderr_bytes + "\n" + run.stdout_bytes);
  return said.empty() ? "no output" : said;
}

}  // namespace

core::Result<void> OllamaRegistration::ensure(const fs::path& model_file) {
  const std::string tag = runtime::derive_model_tag(model_file);
  // A tool that cannot start and a tag it does not know both fall through to the create step.
  if (auto shown = platform::run_process(ollama({"show", tag})); shown && shown->success()) return {};

  std::error_code failure;
  // Ollama resolves a relative FROM against the Modelfile's folder, here the temporary one, so the
  // path must be absolute.
  const fs::path absolute = fs::absolute(model_file, failure);
  const fs::path modelfile = fs::temp_directory_path(failure) / fmt::format("quenrith-{}-{}.Modelfile", tag, ::getpid());
  if (auto written = platform::write_whole_file(modelfile, fmt::format("FROM {}\n", absolute.string())); !written) {
    return core::fail(written.error());
  }
  auto created = platform::run_process(ollama({"create", tag, "-f", modelfile.string()}));
  // Removed before the result is looked at, so both error returns below come after the clean-up.
  fs::remove(modelfile, failure);
  if (!created) return core::fail(created.error().context(fmt::format("ollama create {}", tag)));
  if (!created->success()) {
    return core::fail(core::Error(last_words(*created)).context(fmt::format("ollama create {} failed", tag)));
  }
  // Reached only after a successful create, so a tag that `show` found is not removed later.
  created_.push_back(tag);
  return {};
}

OllamaRegistration::~OllamaRegistration() {
  for (const std::string& tag : created_) (void)platform::run_process(ollama({"rm", tag}));
}

}  // namespace quenrith::optimizer
