// CandidateRunner: runs the candidates of a measurement, one adapter per candidate, initialised
// and loaded on its first run and kept for the later ones, so that only the first run of each
// pays for loading. Ollama runs each file under a tag it registers for the measurement (through
// a link named after the model, since the copies are named by their type alone) and removes
// afterwards. Owned and used by one thread; tears every adapter down when destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "optimizer/measurement/timing/ollama_registration.hpp"
#include "optimizer/measurement/copies/run_files.hpp"
#include "runtime/registry.hpp"

namespace quenrith::optimizer {

class CandidateRunner {
 public:
  CandidateRunner(const std::vector<core::RuntimeConfig>& grid, const core::ModelInfo& model, const RunFiles& files,
                  const core::Edition& edition)
      : grid_(grid), model_(model), files_(files), edition_(edition), adapters_(grid.size()) {}

  ~CandidateRunner();
  CandidateRunner(const CandidateRunner&) = delete;
  CandidateRunner& operator=(const CandidateRunner&) = delete;

  // The candidate's next run: its first initialises and loads it.
  core::Result<core::BenchmarkResult> run(std::size_t i);

 private:
  const std::vector<core::RuntimeConfig>& grid_;
  const core::ModelInfo& model_;
  const RunFiles& files_;
  const core::Edition& edition_;
  std::vector<std::unique_ptr<runtime::AdapterRegistry>> adapters_;
  OllamaRegistration ollama_;  // removes the tags it created, after the destructor tore the adapters down
};

}  // namespace quenrith::optimizer
