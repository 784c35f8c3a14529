// Writes JSON values in the system's two layouts.
//
// Compact: no white space outside strings. Indented: each member and element on its own line,
// two spaces per nesting level, ": " after keys, no trailing newline. Objects keep insertion
// order. Finite doubles are written in the shortest form that reads back to the same value
// (12.0, 0.001, 1e16, 1.5e-7); NaN and infinities are written as null. Strings are written as
// their UTF-8 bytes, escaping only the quotation mark, the backslash and control characters.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quenrith::core {

enum class JsonLayout { Compact, Indented };

using JsonValue = nlohmann::ordered_json;

std::string write_json(const JsonValue& value, JsonLayout layout);

// The number format alone, for a finite or non-finite double.
std::string format_json_double(double value);

// The value, or null when absent.
template <class T>
JsonValue json_or_null(const std::optional<T>& value) {
  return value ? JsonValue(*value) : JsonValue();
}

}  // namespace quenrith::core
