/*
 * Turns a JSON tree into text by walking it recursively and appending to a single output string.
 * Containers share one routine that places brackets, commas and line breaks and calls back for
 * each item, which leads to the next level down. Strings go through the escaper and doubles
 * through their own formatter, which can also be called alone. The nesting depth is passed down
 * and serves only for indentation.
 */
#include "core/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace quenrith::core {
namespace {

void append_escaped(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    // Where char is signed, bytes of 0x80 and above are negative and would pass for control
    // characters in the test below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += fmt::format("\\u{:04x}", byte);
        } else {
          // Bytes of UTF-8 sequences and 0x7f pass through unchanged.
          out += c;
        }
    }
  }
  out += '"';
}

void append_newline_indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// An object's members or an array's elements between `open` and `close`, comma-separated, one
// per line when indented; an empty one as the two brackets alone.
template <class Items, class Write>
void append_container(std::string& out, char open, char close, const Items& items, JsonLayout layout, int depth,
                      const Write& write) {
  out += open;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    // Items stand one level deeper than the brackets around them.
    if (layout == JsonLayout::Indented) append_newline_indent(out, depth + 1);
    write(item);
  }
  // The closing bracket gets its own line only if an item was written, so an empty container stays
  // {} or [].
  if (!first && layout == JsonLayout::Indented) append_newline_indent(out, depth);
  out += close;
}

void append_value(std::string& out, const JsonValue& value, JsonLayout layout, int depth) {
  const bool indented = layout == JsonLayout::Indented;
  switch (value.type()) {
    case JsonValue::value_t::object:
      // Iterating the object itself would give values without keys; `items` gives both.
      append_container(out, '{', '}', value.items(), layout, depth, [&](const auto& member) {
        append_escaped(out, member.key());
        out += indented ? ": " : ":";
        append_value(out, member.value(), layout, depth + 1);
      });
      return;
    case JsonValue::value_t::array:
      append_container(out, '[', ']', value, layout, depth,
                       [&](const JsonValue& element) { append_value(out, element, layout, depth + 1); });
      return;
    case JsonValue::value_t::string: append_escaped(out, value.get_ref<const std::string&>()); return;
    case JsonValue::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case JsonValue::value_t::number_integer: out += fmt::format("{}", value.get<std::int64_t>()); return;
    // Kept apart from signed integers, because values above 2^63 - 1 do not fit in int64.
    case JsonValue::value_t::number_unsigned: out += fmt::format("{}", value.get<std::uint64_t>()); return;
    case JsonValue::value_t::number_float: out += format_json_double(value.get<double>()); return;
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
    case JsonValue::value_t::binary: out += "null"; return;
  }
}

}  // namespace

std::string format_json_double(double value) {
  if (!std::isfinite(value)) return "null";
  // Both zeros compare equal to 0.0, so only the sign bit tells them apart. Zero also has no
  // leading digit to lay out by magnitude.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits and decimal exponent, then laid out by magnitude: plain decimal
  // notation for 1e-5 <= |v| < 1e16, exponent notation (no '+', no leading zeros) outside it.
  char buffer[64];
  // Without a precision argument, `to_chars` gives the fewest digits that read back exactly. That
  // is at most 24 characters for a double, well within the buffer.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  // No terminating null is written, so the length comes from the end pointer.
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // The exponent text carries a sign and may have a leading zero, as in "+20" or "-05"; `atoi`
  // accepts both.
  const int sci_exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // The digits before the decimal point (negative: zeros after it) and the power of ten of the
  // last digit: 10^(integer_digits-1) <= |v| < 10^integer_digits, v = digits * 10^last_digit_power.
  const int integer_digits = sci_exponent + 1;
  // 1.2345e+20 has digits 12345 and 21 integer digits, so its last digit stands for 10^16.
  const int last_digit_power = integer_digits - length;

  // A whole number: 14000000000 has digits 14 and a last power of 9, so nine zeros follow, then
  // ".0" to keep it a float.
  if (last_digit_power >= 0 && integer_digits <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(last_digit_power), '0');
    out += ".0";
  } else if (integer_digits > 0 && integer_digits <= 16) {
    // The point falls inside the digits: 13351.4404296875 has 5 integer digits.
    out += digits.substr(0, static_cast<std::size_t>(integer_digits));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(integer_digits));
  } else if (integer_digits > -5 && integer_digits <= 0) {
    // 0.0000123 has -4 integer digits, so four zeros go between the point and 123.
    out += "0.";
    out.append(static_cast<std::size_t>(-integer_digits), '0');
    out += digits;
  } else {
    out += digits.front();
    // A single digit takes no point: 1e16, but 1.5e-7.
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", integer_digits - 1);
  }
  return out;
}

std::string write_json(const JsonValue& value, JsonLayout layout) {
  std::string out;
  append_value(out, value, layout, 0);
  return out;
}

}  // namespace quenrith::core
