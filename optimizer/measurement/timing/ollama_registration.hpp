// Registering model files with Ollama for the time of a measurement.
//
// Ollama runs models by tag, not by path: a file becomes runnable only after
// `ollama create {tag} -f Modelfile` with a Modelfile holding "FROM {path}". The tag is the one
// the Ollama adapter derives from the file's name. A tag that `ollama show` already knows is
// used as it is and left alone; the tags this object created are removed with `ollama rm` when
// it is destroyed, so a measurement leaves the user's model list as it found it. Owned and used
// by one thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace quenrith::optimizer {

class OllamaRegistration {
 public:
  OllamaRegistration() = default;
  ~OllamaRegistration();
  OllamaRegistration(const OllamaRegistration&) = delete;
  OllamaRegistration& operator=(const OllamaRegistration&) = delete;

  // Makes `model_file` runnable under the adapter's tag for it. Errors: `ollama create`'s
  // failure, with the lines of what it printed that say why (core::failure_excerpt).
  core::Result<void> ensure(const std::filesystem::path& model_file);

  const std::vector<std::string>& created() const { return created_; }

 private:
  std::vector<std::string> created_;
};

}  // namespace quenrith::optimizer
