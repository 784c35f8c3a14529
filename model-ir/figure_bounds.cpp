/*
 * Turns an integer read from a file into a usable figure or into a note saying why it was refused,
 * and words the note on contradictory head counts.
 */
#include "model-ir/figure_bounds.hpp"

#include <fmt/format.h>

namespace quenrith::model_ir {

std::optional<std::uint64_t> bounded_figure(const std::optional<StoredInteger>& stored, std::uint64_t max,
                                            std::vector<std::string>& notes) {
  if (!stored) return std::nullopt;
  // The sign comes first: a negative value's bit pattern is huge as unsigned, so -5 would
  // otherwise be noted as 18446744073709551611.
  if (stored->negative) {
    notes.push_back(fmt::format("{} is {}, below zero: ignored", stored->key, static_cast<std::int64_t>(stored->value)));
    return std::nullopt;
  }
  if (stored->value > max) {
    notes.push_back(
        fmt::format("{} is {}, more than any model has (at most {}): ignored", stored->key, stored->value, max));
    return std::nullopt;
  }
  return stored->value;
}

std::string inconsistent_heads_note(std::string_view kv_key, std::uint64_t kv_heads, std::string_view heads_key,
                                    std::uint64_t heads) {
  return fmt::format("{} is {}, more than the {} of {}: both head counts ignored", kv_key, kv_heads, heads, heads_key);
}

}  // namespace quenrith::model_ir
