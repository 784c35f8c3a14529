/*
 * Times the leading llama.cpp copies through llama-server, first without drafting and then with
 * each kind, and hands the rows to choose_drafting. measure_drafting prepares the text and the
 * kinds, then time_leader runs them for one leader, judges each drafted row's tokens against that
 * leader's baseline and appends the rows to the shared outcome. The undrafted kind has to come
 * first, because the first row timed becomes the baseline. Failures become notes for the caller; a
 * stop request, or a winner without a baseline, gives no outcome at all. Separate functions check
 * a draft model's vocabulary and compare a stored request with a new one.
 */
#include "optimizer/measurement/drafting/drafting_stage.hpp"

#include <fmt/format.h>

#include "core/records.hpp"
#include "core/text_format.hpp"
#include "core/utf8.hpp"
#include "model-ir/gguf_vocabulary.hpp"
#include "optimizer/measurement/quality/quality_scorer.hpp"
#include "platform/cpu_load.hpp"
#include "platform/file_read.hpp"
#include "platform/path_lookup.hpp"
#include "platform/stop.hpp"
#include "platform/time_bound.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;

// The text's first bytes are the prompt; more than any request's tokens need is never read.
constexpr std::size_t kMostTextBytes = 256 << 10;
// Cells beyond the request's for the drafted tokens a pass checks.
constexpr std::uint32_t kDraftCells = 128;

// llama.cpp's knobs of the row, as the server takes them.
std::vector<std::string> knob_args(const MeasuredRow& row) {
  // The row must have knobs. drafting_wanted checks this for the winner, and the loop in
  // measure_drafting skips other leaders without them.
  const LlamaKnobs& k = *row.knobs;
  return {"-ngl", std::to_string(row.config.gpu_layers),
          "-fa", std::string(flash_attention_flag(k.flash_attention)),
          "-ub", std::to_string(k.micro_batch),
          "-ctk", std::string(to_text(k.kv_cache)),
          "-ctv", std::string(to_text(k.kv_cache))};
}

std::string drafting_label(const runtime::Drafting& d) {
  switch (d.kind) {
    case runtime::DraftKind::None: return "no drafting";
    case runtime::DraftKind::Ngram: return fmt::format("n-gram drafting ({} ahead)", d.draft_max);
    case runtime::DraftKind::Model:
      return fmt::format("draft model {} ({} ahead)", core::display_path(d.draft_model.filename()), d.draft_max);
  }
  // Reached only by a kind outside the three above.
  return "";
}

// How the row's tokens compare with the baseline's, for its progress line.
std::string agreement_text(const DraftingRow& row) {
  // With no place of difference there can still be a fault to tell: the row's own runs may have
  // disagreed among themselves.
  if (!row.first_difference) return row.timing.same_tokens ? "" : " (its runs generated different tokens)";
  // The lead is unknown when the baseline's choice at that place could not be had.
  const std::string margin =
      row.margin_at_difference ? fmt::format("{} nats", core::format_fixed(*row.margin_at_difference, 3)) : "unknown";
  if (row.agrees_with_baseline) {
    return fmt::format(" (the same tokens until a near-tie at token {}, the model's lead {})", *row.first_difference,
                       margin);
  }
  return fmt::format(" (other tokens than without drafting from token {}, where the model's lead was {})",
                     *row.first_difference, margin);
}

}  // namespace

// Compares the two files' vocabularies and nothing else about the models. Each failure, whether a
// file could not be read or the vocabularies do not match, is wrapped in the same sentence naming
// both files, with the particular cause kept inside.
core::Result<void> check_draft_model(const fs::path& model, const fs::path& draft) {
  const auto refuse = [&](const core::Error& cause) {
    return core::fail(cause.context(fmt::format("the draft model {} cannot draft for {}", core::display_path(draft),
                                                core::display_path(model))));
  };
  auto model_vocabulary = model_ir::read_gguf_vocabulary(model);
  if (!model_vocabulary) return refuse(model_vocabulary.error().context("the model's vocabulary"));
  auto draft_vocabulary = model_ir::read_gguf_vocabulary(draft);
  if (!draft_vocabulary) return refuse(draft_vocabulary.error().context("the draft's vocabulary"));
  if (auto same = model_ir::check_draft_vocabulary(*model_vocabulary, *draft_vocabulary); !same) {
    return refuse(same.error());
  }
  return {};
}

namespace {

// A request that generates enough, and a llama.cpp row timed with its knobs.
bool drafting_wanted(const Workload& workload, const MeasuredRow& winner) {
  return workload.gen_tokens >= kLeastDraftingGenTokens && winner.knobs &&
         winner.config.runtime == core::RuntimeKind::LlamaCpp;
}

// One leader's rows, its baseline first; false where its baseline could not be timed.
bool time_leader(const DraftingLeader& leader, std::uint32_t number, const std::vector<runtime::Drafting>& kinds,
                 const std::string& text, const DraftingRequest& request, DraftingOutcome& outcome,
                 std::vector<std::string>& notes, core::LineSink& sink) {
  const MeasuredRow& row_of = leader.row;
  // Summed in 64 bits and capped at kMostWorkloadTokens below, before the cast to 32 bits, so that
  // a large request cannot wrap round to a small context.
  const std::uint64_t cells = request.workload.context_tokens() + kDraftCells;
  std::optional<ServerTiming> baseline;
  for (const runtime::Drafting& drafting : kinds) {
    if (platform::stop_requested()) return false;
    // Everything but the drafting is the same for each kind, so a difference in time within a
    // leader can be put down to drafting.
    const runtime::ServerSettings settings{.model = leader.copy,
                                           .threads = row_of.config.threads,
                                           .context = static_cast<std::uint32_t>(std::min<std::uint64_t>(cells, kMostWorkloadTokens)),
                                           .extra_args = knob_args(row_of),
                                           .drafting = drafting,
                                           .ready_within = platform::server_ready_limit(),
                                           .request_within = platform::benchmark_time_limit()};
    auto timed = time_through_server(settings, text, request.workload, request.repetitions);
    if (!timed) {
      // A stop can itself make the timing fail, so it is checked before the failure is written
      // down as a note.
      if (platform::stop_requested()) return false;
      notes.push_back(fmt::format("{} through llama-server, {}: {}", core::config_text(row_of.config, true),
                                  drafting_label(drafting), timed.error().chain_text()));
      // Without the baseline nothing of this leader's can be compared.
      if (drafting.kind == runtime::DraftKind::None) return false;
      continue;
    }
    DraftingRow row;
    row.config = row_of.config;
    row.leader = number;
    row.drafting = drafting;
    row.timing = std::move(*timed);
    if (baseline) {
      std::optional<runtime::TokenChoice> choice;
      // For example, 1 2 9 9 against a baseline of 1 2 3 4 gives place 2, and the model is asked
      // for its choice there.
      if (const auto at = first_difference(row.timing.tokens, baseline->tokens)) {
        // Where they differ, the model's own two likeliest tokens say whether it was a near-tie.
        runtime::ServerSettings plain = settings;
        // The question goes to the model without drafting, as the baseline ran; the other settings
        // stay the same so that the answer belongs to that run.
        plain.drafting = runtime::Drafting{};
        auto asked = choice_at(plain, *baseline, *at);
        if (asked) {
          choice = *asked;
        } else {
          // The row is still kept. With no choice to go by, judge_agreement counts the difference
          // as a real one, so the row is shown but cannot be chosen.
          notes.push_back(fmt::format("{} through llama-server: the tokens where drafting parted from none: {}",
                                      core::config_text(row_of.config, true), asked.error().chain_text()));
        }
      }
      judge_agreement(row, *baseline, choice);
    } else {
      // A copy, because the row is moved into the outcome below while its tokens are still needed
      // to judge the later kinds. The baseline itself is not judged and keeps the default of
      // agreeing.
      baseline = row.timing;
    }
    // Absent when nothing was drafted, which the progress line tells apart from 0% accepted.
    const auto acceptance = row.timing.acceptance();
    sink.line(fmt::format("[drafting] {} through llama-server, {}: {} ms for the request, {} tok/s generating{}{}",
                          core::config_text(row_of.config, true), drafting_label(drafting),
                          core::format_fixed(row.timing.median.total_ms, 1),
                          core::format_fixed(row.timing.median.gen_tokens_per_sec, 1),
                          drafting.kind == runtime::DraftKind::None
                              ? std::string()
                              : acceptance ? fmt::format(", {}% of drafted tokens accepted",
                                                         core::format_fixed(*acceptance * 100.0, 0))
                                           : std::string(", nothing drafted"),
                          agreement_text(row)));
    outcome.rows.push_back(std::move(row));
  }
  return true;
}

}  // namespace

// Answers ahead of time whether measure_drafting would get past its first checks, without adding
// notes. The text may still turn out unreadable later.
bool drafting_applies(const Workload& workload, const MeasuredRow& winner) {
  return drafting_wanted(workload, winner) && platform::find_in_path("llama-server");
}

std::optional<DraftingOutcome> measure_drafting(std::span<const DraftingLeader> leaders,
                                                const DraftingRequest& request, std::vector<std::string>& notes,
                                                const core::Edition& edition, core::LineSink& sink) {
  if (leaders.empty()) return std::nullopt;
  const MeasuredRow& winner = leaders.front().row;
  // A request that does not call for drafting returns silently, while a missing server or text
  // leaves a note: there drafting was wanted and could not be timed.
  if (!drafting_wanted(request.workload, winner)) return std::nullopt;
  if (!platform::find_in_path("llama-server")) {
    notes.push_back("drafting not timed: llama-server is not installed");
    return std::nullopt;
  }
  auto text_path = quality_text(request.text, edition);
  if (!text_path) {
    notes.push_back("drafting not timed: " + text_path.error().chain_text());
    return std::nullopt;
  }
  // At most 256 KiB is read (256 << 10 = 262144 bytes), however long the file is.
  auto text = platform::read_file_start(*text_path, kMostTextBytes);
  if (!text) {
    notes.push_back(fmt::format("drafting not timed: {}: {}", core::display_path(*text_path),
                                text.error().chain_text()));
    return std::nullopt;
  }

  DraftingOutcome outcome;
  // Both paths are kept as the caller gave them, since same_drafting_request later compares them
  // with a new request's.
  outcome.draft_model = request.draft_model;
  outcome.text = request.text;
  // The undrafted kind must stay first: time_leader takes the first row it times as the baseline
  // and gives the leader up only when this kind fails.
  std::vector<runtime::Drafting> kinds{runtime::Drafting{},
                                       runtime::Drafting{.kind = runtime::DraftKind::Ngram,
                                                         .draft_max = runtime::kNgramDraftMax}};
  if (request.draft_model) {
    // The server gets an absolute path, so the draft is found whatever directory the path is later
    // resolved from.
    kinds.push_back(runtime::Drafting{.kind = runtime::DraftKind::Model,
                                      .draft_max = runtime::kModelDraftMax,
                                      .draft_model = fs::absolute(*request.draft_model)});
  }
  // The read may have cut the text inside a multi-byte character, and the file need not be valid
  // UTF-8 at all.
  const std::string prompt_text = core::lossy_utf8(*text);
  // The servers are this process's children, reaped: their time is told apart from other work's.
  const auto load_before = platform::sample_load();
  // Leaders past the first two are ignored: a list of five still times two.
  const std::size_t count = std::min<std::size_t>(leaders.size(), kDraftingLeaders);
  for (std::size_t i = 0; i < count; ++i) {
    const MeasuredRow& row = leaders[i].row;
    if (!row.knobs || row.config.runtime != core::RuntimeKind::LlamaCpp) continue;
    // The leader's number is its place in the list, with 0 for the winner, and choose_drafting
    // relies on it to tell the winner's rows from the runner-up's.
    const bool timed = time_leader(leaders[i], static_cast<std::uint32_t>(i), kinds, prompt_text, request, outcome,
                                   notes, sink);
    if (platform::stop_requested()) return std::nullopt;
    // Without the winner's baseline nothing can be compared.
    if (!timed && i == 0) return std::nullopt;
  }
  // The two samples span all leaders, so one figure covers the whole outcome. If either sample is
  // missing, or the caller did not ask for the check, the rows are not marked as disturbed.
  if (const auto load_after = platform::sample_load(); request.judge_load && load_before && load_after) {
    const auto other = platform::other_busy_cores(*load_before, *load_after);
    if (other && *other > platform::kDisturbingBusyCores) outcome.disturbed_by = *other;
  }
  // Called after disturbed_by is set, because the verdict mentions it.
  choose_drafting(outcome);
  sink.line(fmt::format("[drafting] {}", outcome.verdict));
  return outcome;
}

// Tells whether a stored outcome answers the same request. No stored outcome counts as one that
// named neither file, so it matches a request that names neither. Paths are compared as written,
// not resolved: draft.gguf and ./draft.gguf count as different.
bool same_drafting_request(const std::optional<DraftingOutcome>& stored, const std::optional<fs::path>& draft,
                           const std::optional<fs::path>& text) {
  const std::optional<fs::path> stored_draft = stored ? stored->draft_model : std::nullopt;
  const std::optional<fs::path> stored_text = stored ? stored->text : std::nullopt;
  return stored_draft == draft && stored_text == text;
}

}  // namespace quenrith::optimizer
