/*
 * Implements errors that link to their causes, outermost first. context() adds an outer level, the
 * chain functions walk cause() down to null, and a level may also carry a typed RuntimeError.
 */
#include "core/error.hpp"

#include "core/runtime_error.hpp"

namespace quenrith::core {

Error::Error(std::string message) : message_(std::move(message)) {}

// The message is read before the argument is moved from, which requires message_ to be declared
// ahead of runtime_.
Error::Error(RuntimeError runtime_error)
    : message_(runtime_error.message()),
      runtime_(std::make_shared<const RuntimeError>(std::move(runtime_error))) {}

Error Error::context(std::string outer) const {
  Error wrapped(std::move(outer));
  // The cause is a copy of this error, so the original stays unchanged.
  wrapped.cause_ = std::make_shared<const Error>(*this);
  return wrapped;
}

std::vector<std::string> Error::chain_messages() const {
  std::vector<std::string> messages;
  for (const Error* level = this; level != nullptr; level = level->cause()) {
    messages.push_back(level->message_);
  }
  return messages;
}

std::string Error::chain_text() const {
  std::string text = message_;
  for (const Error* level = cause(); level != nullptr; level = level->cause()) {
    text += ": ";
    text += level->message_;
  }
  return text;
}

// Looks at this level only; a typed error deeper down is kept as a cause, not lifted.
Error Error::as_runtime_error() const {
  if (runtime_) return *this;
  Error converted = *this;
  converted.runtime_ = std::make_shared<const RuntimeError>(OtherRuntimeError{message_});
  return converted;
}

const RuntimeError* find_runtime_error(const Error& error) {
  // The outermost typed error wins when several levels carry one.
  for (const Error* level = &error; level != nullptr; level = level->cause()) {
    if (const RuntimeError* runtime = level->runtime_error()) return runtime;
  }
  return nullptr;
}

const std::string& Error::innermost_message() const {
  const Error* level = this;
  while (level->cause() != nullptr) level = level->cause();
  return level->message();
}

}  // namespace quenrith::core
