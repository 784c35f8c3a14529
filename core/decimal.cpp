/*
 * Parses a whole text as a decimal double, giving nullopt for anything else. parse_f64 strips the
 * sign, settles the words for infinity and NaN, checks the grammar by hand and only then lets
 * std::from_chars compute the value. When that reports a value out of range, leading_exponent
 * decides between infinity and zero.
 */
#include "core/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>
#include <string>
#include <system_error>

#include "core/text.hpp"

namespace quenrith::core {
namespace {

// Only `text` is lowered, so `lower_word` must already be in lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  return ascii_lower(text) == lower_word;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal exponent of the leading significant digit of a validated number text, used only
// to tell an overflowing value from an underflowing one.
long leading_exponent(std::string_view digits_and_point, long written_exponent) {
  const std::size_t point = std::min(digits_and_point.find('.'), digits_and_point.size());
  const std::size_t first = digits_and_point.find_first_not_of("0.");
  if (first == std::string_view::npos) return std::numeric_limits<long>::min();
  // For "123.4" the point is at 3 and the first significant digit at 0, giving 2; for "0.0012"
  // they are at 1 and 4, giving -3.
  const long position = first < point ? static_cast<long>(point - first) - 1 : -static_cast<long>(first - point);
  return position + written_exponent;
}

}  // namespace

std::optional<double> parse_f64(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  // from_chars does not accept a leading '+', so the sign is removed here and multiplied back at
  // the end. Only one is removed: "--1" leaves "-1", which has no leading digit and is rejected
  // below.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Validate the grammar ourselves: from_chars would also take hexadecimal floats and
  // "nan(...)", and stops early instead of rejecting trailing text.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  }
  // Rejects "." and "e5", while "5." and ".25" pass with digits on one side.
  if (mantissa_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  long written_exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exponent_negative = body[i++] == '-';
    const std::size_t exponent_start = i;
    while (i < body.size() && is_digit(body[i])) {
      written_exponent = std::min(written_exponent * 10 + (body[i] - '0'), 1'000'000'000L);
      ++i;
    }
    if (i == exponent_start) return std::nullopt;
    if (exponent_negative) written_exponent = -written_exponent;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0.0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (error == std::errc::result_out_of_range) {
    // from_chars leaves `value` unchanged here, so the exponent decides: "1e400" gives 400 and
    // infinity, "1000e-400" gives 3 - 400 = -397 and zero.
    const bool overflow = leading_exponent(body.substr(0, mantissa_end), written_exponent) > 0;
    return sign * (overflow ? std::numeric_limits<double>::infinity() : 0.0);
  }
  if (error != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return sign * value;
}

}  // namespace quenrith::core
