// RuntimeError: the typed failure of a runtime adapter, in six variants.
//
// Its message is fixed per variant and reaches the user unchanged. Adapters never return a bare
// RuntimeError: they return an `Error` that carries it (see error.hpp), so callers can find a
// `NotInstalled` anywhere in a cause chain by type and read its `binary`.
#pragma once

#include <string>
#include <variant>

#include "core/error.hpp"

namespace quenrith::core {

struct NotInstalled {
  std::string binary;
  std::string install_hint;
};
struct InitializationFailed {
  std::string reason;
};
struct ModelLoadFailed {
  std::string path;
  std::string reason;
};
struct InferenceFailed {
  std::string reason;
};
struct UnsupportedConfiguration {
  std::string detail;
};
// A general error converted into a runtime error: it displays as the wrapped error's message.
struct OtherRuntimeError {
  std::string message;
};

class RuntimeError {
 public:
  using Variant = std::variant<NotInstalled, InitializationFailed, ModelLoadFailed, InferenceFailed,
                               UnsupportedConfiguration, OtherRuntimeError>;

  RuntimeError(Variant value) : value_(std::move(value)) {}  // NOLINT: implicit by design

  const Variant& value() const { return value_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }
  std::string message() const;

 private:
  Variant value_;
};

// Shorthand for the error branch of an adapter operation.
inline std::unexpected<Error> fail(RuntimeError runtime_error) {
  return std::unexpected<Error>(Error(std::move(runtime_error)));
}

// The first runtime error of variant V anywhere in the chain, or nullptr.
template <class V>
const V* find_in_chain(const Error& error) {
  for (const Error* level = &error; level != nullptr; level = level->cause()) {
    if (const RuntimeError* runtime = level->runtime_error()) {
      if (const V* found = runtime->get_if<V>()) return found;
    }
  }
  return nullptr;
}

}  // namespace quenrith::core
