// Drafting: how llama.cpp's server and command-line tools guess tokens ahead for the model to
// check in one pass (speculative decoding), and the flags that ask for it.
//
// Greedy decoding with drafting produces the very tokens it produces without: the model checks
// every drafted token and keeps only those it would have chosen. What drafting changes is the
// time: a generated token reads every weight once, and checking several drafted tokens in one
// pass costs little more, so the accepted ones come almost free; rejected ones cost their pass.
//
// Kinds: none; n-gram drafting from the text so far (llama.cpp's `ngram-mod`, which looks up the
// last tokens among those it has seen and proposes what followed them: no second model); and a
// smaller draft model of the same vocabulary (`draft-simple` with `--model-draft`). Each kind
// takes its draft length with a flag of its own. Plain values and pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenrith::runtime {

enum class DraftKind { None, Ngram, Model };

// "none", "ngram", "draft-model": the text form messages, JSON and Python use.
std::string_view to_text(DraftKind kind);
std::optional<DraftKind> draft_kind_from_text(std::string_view text);

// ngram-mod's own default: it proposes up to 64 tokens and drops drafts shorter than 48, so a
// shorter draft length gives it nothing to propose.
inline constexpr std::uint32_t kNgramDraftMax = 64;
// A draft model's tokens each cost a pass of the draft model; llama.cpp's default is 3. Eight
// lets a long accepted run through at a time; this is the one length timed.
inline constexpr std::uint32_t kModelDraftMax = 8;

struct Drafting {
  DraftKind kind = DraftKind::None;
  std::uint32_t draft_max = 0;  // tokens drafted ahead at most (0 with None)
  std::filesystem::path draft_model{};  // with DraftKind::Model

  bool operator==(const Drafting&) const = default;
};

// The flags that ask llama-server and llama-cli for `drafting` (none for DraftKind::None).
std::vector<std::string> drafting_args(const Drafting& drafting);

}  // namespace quenrith::runtime
