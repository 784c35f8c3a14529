// AdapterRegistry: one runtime adapter per RuntimeKind, owned exclusively.
//
// A registry made for an edition holds a fresh adapter for every runtime of that edition: all
// five in the current edition, llama.cpp, ONNX Runtime and TensorRT in the earlier one. Making
// it starts no process and touches no file; the adapters discover their tools in `initialize`.
// A registry serves one benchmark (dispatch.hpp) and is then dropped, which destroys its
// adapters. Not shared between threads.
#pragma once

#include <memory>
#include <unordered_map>

#include "core/edition.hpp"
#include "core/enums.hpp"
#include "core/runtime_adapter.hpp"

namespace quenrith::runtime {

class AdapterRegistry {
 public:
  explicit AdapterRegistry(const core::Edition& edition);

  // A registry without adapters, to be filled with `insert`.
  static AdapterRegistry empty();

  AdapterRegistry(AdapterRegistry&&) = default;
  AdapterRegistry& operator=(AdapterRegistry&&) = default;
  AdapterRegistry(const AdapterRegistry&) = delete;
  AdapterRegistry& operator=(const AdapterRegistry&) = delete;

  // Registers `adapter` for `kind`, replacing (and destroying) any adapter registered before.
  void insert(core::RuntimeKind kind, std::unique_ptr<core::RuntimeAdapter> adapter);

  // The adapter registered for `kind`, for modification, or nullptr.
  core::RuntimeAdapter* find(core::RuntimeKind kind);

 private:
  struct Empty {};
  explicit AdapterRegistry(Empty) {}

  std::unordered_map<core::RuntimeKind, std::unique_ptr<core::RuntimeAdapter>> adapters_;
};

}  // namespace quenrith::runtime
