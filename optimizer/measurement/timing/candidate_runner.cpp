/*
 * Sets up a grid entry the first time it is run and goes straight to inference after that. run()
 * points a copy of the model record at the file for the entry's quantisation, initialises and
 * loads an adapter, and stores its registry in the slot of the same index; the destructor tears
 * down the filled slots. Grid, model, files and edition are held by reference, so they must
 * outlive the runner, and the grid must keep its order.
 */
#include "optimizer/measurement/timing/candidate_runner.hpp"

#include <system_error>

#include <fmt/format.h>

#include "export/requantize.hpp"
#include "optimizer/staged/benchmark.hpp"
#include "platform/file_write.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;
using core::QuantizationStrategy;

// Ollama runs a file under a tag made from its name; the copies are named by their type alone
// ("q4_0.gguf"), which would give every model the same tag. So Ollama runs a link named after
// the model: "{stem}-{type}.gguf" beside the copy.
core::Result<fs::path> ollama_file(const fs::path& file, const core::ModelInfo& model, QuantizationStrategy q) {
  // The model's own file already carries the model's name, so it needs no link.
  if (platform::same_file(file, model.path)) return file;
  const fs::path link = file.parent_path() / fmt::format("{}-{}.gguf", model.path.stem().string(),
                                                         exporter::quant_to_llama_quantize_type(q));
  std::error_code failure;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present and is not created again. The target is a bare file name, which resolves in the link's
  // own directory.
  if (!fs::exists(fs::symlink_status(link, failure))) fs::create_symlink(file.filename(), link, failure);
  if (failure) return core::fail(core::Error(failure.message()).context(fmt::format("link '{}'", core::display_path(link))));
  return link;
}

}  // namespace

CandidateRunner::~CandidateRunner() {
  for (auto& registry : adapters_) {
    if (!registry) continue;
    // The slot's offset in adapters_ is also its index in grid_, which gives the runtime to look
    // up.
    if (core::RuntimeAdapter* adapter = registry->find(grid_[&registry - adapters_.data()].runtime)) {
      (void)adapter->teardown();
    }
  }
}

core::Result<core::BenchmarkResult> CandidateRunner::run(std::size_t i) {
  const core::RuntimeConfig& config = grid_[i];
  if (!adapters_[i]) {
    auto registry = std::make_unique<runtime::AdapterRegistry>(edition_);
    core::RuntimeAdapter* adapter = registry->find(config.runtime);
    if (adapter == nullptr) return core::fail(fmt::format("no adapter registered for {}", core::to_text(config.runtime)));
    core::ModelInfo copy = model_;
    // at() throws when the quantisation has no file, so `files` must cover each configuration that
    // is run.
    copy.path = files_.files.at(config.quantization);
    if (config.runtime == core::RuntimeKind::Ollama) {
      auto named = ollama_file(copy.path, model_, config.quantization);
      if (!named) return core::fail(named.error());
      if (auto registered = ollama_.ensure(*named); !registered) return core::fail(registered.error());
      copy.path = *named;
    }
    if (auto ready = adapter->initialize(config); !ready) return core::fail(ready.error());
    if (auto loaded = adapter->load_model(copy); !loaded) return core::fail(loaded.error());
    // Stored only after every step succeeded: a failed setup leaves the slot empty, and the next
    // run of this index starts it afresh.
    adapters_[i] = std::move(registry);
  }
  return adapters_[i]->find(config.runtime)->run_inference(kBenchmarkPrompt);
}

}  // namespace quenrith::optimizer
