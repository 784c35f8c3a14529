// Error: the system's general error value, returned rather than thrown.
//
// An Error is a message with an optional chain of underlying causes, outermost first. An outer
// message wraps an inner error as context with `context`. A `RuntimeError` payload may sit at
// any level of the chain; `find_runtime_error` looks for it by type, never by text.
//
// Errors are immutable values and cheap to copy (the cause chain is shared); they are safe to
// pass between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quenrith::core {

class RuntimeError;

class Error {
 public:
  explicit Error(std::string message);
  // An error whose message is the runtime error's message and which carries it as payload.
  explicit Error(RuntimeError runtime_error);

  // Returns a new error with `outer` as its message and this error as its cause.
  [[nodiscard]] Error context(std::string outer) const;

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The payload at this level of the chain, if any.
  const RuntimeError* runtime_error() const { return runtime_.get(); }

  // Messages of this error and every cause, outermost first.
  std::vector<std::string> chain_messages() const;
  // The message followed by each cause's message, each preceded by ": ".
  std::string chain_text() const;
  // The message of the last cause: what went wrong beneath every context.
  const std::string& innermost_message() const;

  // The same error converted into the runtime error variant `Other`, unless it already carries
  // a runtime error at this level.
  [[nodiscard]] Error as_runtime_error() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const RuntimeError> runtime_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for the error branch of a Result: `return fail("message");`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// The first runtime error anywhere in the chain, outermost first.
const RuntimeError* find_runtime_error(const Error& error);

}  // namespace quenrith::core
