// The drafting stage of a measurement: once the rows are timed and the winner chosen, the
// leaders' request (the winner's, then the runner-up's: the fastest row of another copy) is timed
// through llama-server without drafting, with n-gram drafting, and with the caller's draft model
// where one is named (drafting_outcome.hpp says which is taken, and when the runner-up's drafting
// takes the winner's place). llama-bench does not draft, so these rows come from the server, and
// a drafted row is compared only with server rows: its own copy's without drafting, and the
// winner's best.
//
// The stage runs only for a request that generates at least kLeastDraftingGenTokens, where
// llama-server is installed and the winner is a llama.cpp row timed with its knobs
// (`drafting_applies`); otherwise it says why in `notes` and returns nothing. A runner-up whose
// rows cannot be timed is left out with a note; a winner whose baseline cannot, ends the stage. The prompt is the caller's text (else the package's
// quality text) as the model's tokens, the workload's depth and prompt long; the same number of
// generated tokens, greedily. A drafting row whose tokens differ from the baseline's is never
// chosen (greedy drafting must not change them; the row says so).
//
// `check_draft_model` is the check a named draft model passes before anything runs: the same
// vocabulary as the model (model-ir/gguf_vocabulary.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "core/progress.hpp"
#include "optimizer/measurement/measure_report.hpp"
#include "optimizer/measurement/drafting/drafting_outcome.hpp"
#include "optimizer/workload/workload.hpp"

namespace quenrith::optimizer {

// Below this many generated tokens drafting is not timed. n-gram drafting (ngram-mod) drafts only
// once its last 24 tokens recur, so the first two dozen tokens of an answer are never drafted and
// a short answer leaves little to save: on the small sample, 50 generated tokens had 21 drafted and
// 10 kept, 64 had 35 drafted. Timing it starts a server for every repetition of every kind; from
// 64 tokens, more than twice that lookup, an answer has room for the drafts to pay for it.
inline constexpr std::uint32_t kLeastDraftingGenTokens = 64;

struct DraftingRequest {
  Workload workload;
  std::uint32_t repetitions = 3;
  std::optional<std::filesystem::path> draft_model;
  std::optional<std::filesystem::path> text;  // absent: the package's quality text
  // Whether other work beside the rows is looked for (drafting_outcome.hpp: `disturbed_by`);
  // tests of the choice turn it off, the machine's load being none of theirs.
  bool judge_load = true;
};

// A leader: its row and its copy's file.
struct DraftingLeader {
  MeasuredRow row;
  std::filesystem::path copy;
};

// Whether drafting is timed for a request whose winner is `winner`: the request generates enough,
// the row is llama.cpp's with its knobs, and llama-server is installed.
bool drafting_applies(const Workload& workload, const MeasuredRow& winner);

// Refuses a draft model whose vocabulary is not the model's: "the draft model {draft} cannot
// draft for {model}: {the first difference}".
core::Result<void> check_draft_model(const std::filesystem::path& model, const std::filesystem::path& draft);

// Times each leader (the winner first; at most kDraftingLeaders) through llama-server with each
// drafting kind.
std::optional<DraftingOutcome> measure_drafting(std::span<const DraftingLeader> leaders,
                                                const DraftingRequest& request, std::vector<std::string>& notes,
                                                const core::Edition& edition, core::LineSink& sink);

// Whether a stored outcome answers a request for the same draft model and text.
bool same_drafting_request(const std::optional<DraftingOutcome>& stored, const std::optional<std::filesystem::path>& draft,
                           const std::optional<std::filesystem::path>& text);

}  // namespace quenrith::optimizer
