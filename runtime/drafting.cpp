/*
 * Translates draft kinds to and from text through one shared table, and builds the llama.cpp flags
 * for a drafting choice.
 */
#include "runtime/drafting.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/records.hpp"

namespace quenrith::runtime {
namespace {

constexpr std::array<std::pair<DraftKind, std::string_view>, 3> kTexts{{
    {DraftKind::None, "none"},
    {DraftKind::Ngram, "ngram"},
    {DraftKind::Model, "draft-model"},
}};

}  // namespace

std::string_view to_text(DraftKind kind) {
  for (const auto& [k, text] : kTexts) {
    if (k == kind) return text;
  }
  // Reached only by a value outside the table.
  return "none";
}

// The match is exact and case-sensitive; unknown text gives absent, not `None`.
std::optional<DraftKind> draft_kind_from_text(std::string_view text) {
  for (const auto& [k, t] : kTexts) {
    if (t == text) return k;
  }
  return std::nullopt;
}

std::vector<std::string> drafting_args(const Drafting& d) {
  const std::string length = std::to_string(d.draft_max);
  switch (d.kind) {
    case DraftKind::None:
      return {};
    // The minimum is 48 unless the maximum is smaller: a length of 64 gives 64 and 48, a length of
    // 16 gives 16 for both.
    case DraftKind::Ngram:
      // Its shortest draft no longer than its longest, or it never drafts.
      return {"--spec-type", "ngram-mod", "--spec-ngram-mod-n-max", length, "--spec-ngram-mod-n-min",
              std::to_string(std::min<std::uint32_t>(d.draft_max, 48))};
    case DraftKind::Model:
      return {"--spec-type", "draft-simple", "--model-draft", core::display_path(d.draft_model),
              "--spec-draft-n-max", length};
  }
  return {};
}

}  // namespace quenrith::runtime
