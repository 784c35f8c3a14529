/*
 * Keeps a map from runtime kind to adapter, filled in the constructor according to the edition or
 * by hand through `insert`. `find` lends a raw pointer while the map keeps ownership, so that
 * pointer dies with the registry or when its kind is inserted again.
 */
#include "runtime/registry.hpp"

#include <utility>

#include "runtime/llamacpp.hpp"
#include "runtime/ollama.hpp"
#include "runtime/onnx.hpp"
#include "runtime/tensorrt.hpp"
#include "runtime/vllm.hpp"

namespace quenrith::runtime {

AdapterRegistry::AdapterRegistry(const core::Edition& edition) {
  using core::RuntimeKind;
  adapters_.emplace(RuntimeKind::LlamaCpp, std::make_unique<LlamaCppAdapter>());
  adapters_.emplace(RuntimeKind::OnnxRuntime, std::make_unique<OnnxAdapter>(edition));
  adapters_.emplace(RuntimeKind::TensorRT, std::make_unique<TensorRtAdapter>());
  // Without this flag the two kinds have no entry, and `find` answers nullptr for them.
  if (edition.ollama_and_vllm) {
    adapters_.emplace(RuntimeKind::Ollama, std::make_unique<OllamaAdapter>());
    adapters_.emplace(RuntimeKind::Vllm, std::make_unique<VllmAdapter>());
  }
}

// The private tag type selects the constructor that leaves the map unfilled.
AdapterRegistry AdapterRegistry::empty() { return AdapterRegistry(Empty{}); }

void AdapterRegistry::insert(core::RuntimeKind kind, std::unique_ptr<core::RuntimeAdapter> adapter) {
  // Assignment through `[]` replaces an existing entry, where `emplace` would keep the old
  // adapter.
  adapters_[kind] = std::move(adapter);
}

core::RuntimeAdapter* AdapterRegistry::find(core::RuntimeKind kind) {
  const auto found = adapters_.find(kind);
  return found == adapters_.end() ? nullptr : found->second.get();
}

}  // namespace quenrith::runtime
