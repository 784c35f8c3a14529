#include "hardware/unsigned_decimal.hpp"

#include <charconv>

namespace quenrith::hardware {
namespace {

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars alone would accept neither "+" nor "-" for unsigned types, but check the first
  // character anyway so a second sign can never slip through.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }
std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }

}  // namespace quenrith::hardware
