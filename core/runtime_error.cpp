/*
 * Builds the user-visible text of a runtime error by visiting whichever variant it holds and
 * formatting that variant's fields.
 */
#include "core/runtime_error.hpp"

#include <fmt/format.h>

namespace quenrith::core {
namespace {

// std::visit needs an overload for each alternative, so a variant added without one here does not
// compile.
struct MessageOf {
  std::string operator()(const NotInstalled& e) const {
    return fmt::format("required binary '{}' was not found in PATH \u2014 {}", e.binary, e.install_hint);
  }
  std::string operator()(const InitializationFailed& e) const {
    return fmt::format("model initialization failed: {}", e.reason);
  }
  std::string operator()(const ModelLoadFailed& e) const {
    return fmt::format("model load failed for '{}': {}", e.path, e.reason);
  }
  std::string operator()(const InferenceFailed& e) const {
    return fmt::format("inference failed: {}", e.reason);
  }
  std::string operator()(const UnsupportedConfiguration& e) const {
    return fmt::format("unsupported configuration: {}", e.detail);
  }
  // Returned without a prefix, so a wrapped error reads as it did before conversion.
  std::string operator()(const OtherRuntimeError& e) const { return e.message; }
};

}  // namespace

std::string RuntimeError::message() const { return std::visit(MessageOf{}, value_); }

}  // namespace quenrith::core
