/*
 * Turns llama-server timings taken with and without drafting into a choice, a sentence that
 * explains it, and a JSON form that reads back. judge_agreement has to mark the drafted rows
 * before choose_drafting runs, because a row that does not agree with its baseline cannot be
 * chosen. The choice first finds each leader's best row, then lets another leader take the
 * winner's place only when its drafted runs are clearly faster. While it is made, pointers into
 * outcome.rows are held, so that vector must not change. Reading back restores the kept choice
 * without making it again, and refuses rows whose leaders lack exactly one baseline.
 */
#include "optimizer/measurement/drafting/drafting_outcome.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/plausible_figures.hpp"
#include "core/record_json.hpp"
#include "core/text_format.hpp"
#include "optimizer/workload/request_summary.hpp"

namespace quenrith::optimizer {
namespace {

std::string kind_text(const runtime::Drafting& d) {
  if (d.kind == runtime::DraftKind::Model) {
    return fmt::format("draft model {} ({} ahead)", core::display_path(d.draft_model.filename()), d.draft_max);
  }
  return fmt::format("{} drafting ({} ahead)", runtime::to_text(d.kind), d.draft_max);
}

// A share of 0.76 over 200 drafted tokens reads "76% of 200 drafted tokens accepted".
std::string acceptance_text(const ServerTiming& t) {
  const auto share = t.acceptance();
  return share ? fmt::format("{}% of {} drafted tokens accepted", core::format_fixed(*share * 100.0, 0), t.drafted)
               : "nothing drafted";
}

// A leader's number, 0 when absent: reports kept before the runner-up was timed hold the
// winner's rows only.
std::optional<std::uint32_t> leader_member(const core::JsonValue& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return 0;
  // Compared at 64 bits before it is narrowed, so a huge number cannot wrap round to a valid
  // leader. An empty result means malformed, which the callers refuse; it does not mean absent.
  if (!found->is_number_unsigned() || found->get<std::uint64_t>() >= kDraftingLeaders) return std::nullopt;
  return found->get<std::uint32_t>();
}

}  // namespace

// The index of the first token that differs, absent when both lists are equal. When one list is
// the start of the other, the index is the shorter one's length: {5, 7, 9} against {5, 7} gives 2.
// Two empty lists are equal.
std::optional<std::size_t> first_difference(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < common && a[i] == b[i]) ++i;
  if (i == common && a.size() == b.size()) return std::nullopt;
  return i;
}

// Drafting should not change what is generated, so a row agrees when its runs repeat the same
// tokens and these match the baseline's. One departure is forgiven: at the first difference the
// two sides took the two likeliest tokens, and those were nearly tied. `choice` has to describe
// the position of that first difference; without it a row that differs never agrees.
void judge_agreement(DraftingRow& row, const ServerTiming& baseline, const std::optional<runtime::TokenChoice>& choice) {
  const std::vector<std::int32_t>& mine = row.timing.tokens;
  const std::vector<std::int32_t>& theirs = baseline.tokens;
  const auto difference = first_difference(mine, theirs);
  row.first_difference = difference ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*difference))
                                    : std::nullopt;
  row.margin_at_difference = difference && choice ? std::optional<double>(choice->margin()) : std::nullopt;
  // Runs that did not repeat their own tokens rule the row out even when the tokens compared show
  // no difference.
  row.agrees_with_baseline = row.timing.same_tokens;
  if (!difference) return;
  const std::size_t i = *difference;
  // When one side merely stopped earlier, it has no token at this index to compare, and the row
  // does not agree.
  const bool both_there = i < mine.size() && i < theirs.size();
  // Either order counts, since a near tie can fall both ways. With a baseline of {5, 7, 9} and a
  // drafted {5, 7, 4}, the index is 2 and the two likeliest tokens must be 9 and 4.
  const bool the_two_likeliest =
      both_there && choice &&
      ((choice->first == theirs[i] && choice->second == mine[i]) ||
       (choice->first == mine[i] && choice->second == theirs[i]));
  // margin() is reached only when the_two_likeliest holds, which already requires `choice` to be
  // present; moving it forward would dereference an empty optional.
  row.agrees_with_baseline = row.agrees_with_baseline && the_two_likeliest && choice->margin() < kNearTieNats;
}

// The slowest drafted run must beat the fastest run without drafting, so the two ranges may not
// even touch. Against a baseline of 900 to 1000 ms, drafted runs of 850 to 890 ms pay and runs of
// 850 to 910 ms do not. A single run has no spread to compare, hence two on each side.
// choose_undisturbed uses the same test between leaders.
bool drafting_pays(const ServerTiming& baseline, const ServerTiming& drafted) {
  return baseline.runs >= 2 && drafted.runs >= 2 && drafted.slowest_total_ms < baseline.fastest_total_ms;
}

namespace {

// One leader's rows: its baseline and its fastest drafted row that pays and agrees, if any.
struct LeaderRows {
  std::uint32_t leader = 0;
  const DraftingRow* baseline = nullptr;
  // Stays null when no drafted row both agrees and pays.
  const DraftingRow* drafted = nullptr;

  // Needs a baseline, which each entry built by leader_rows has.
  const DraftingRow& best() const { return drafted != nullptr ? *drafted : *baseline; }
};

// Gives one entry for each row without drafting, in the order of `rows`, so the first such row
// decides who counts as the winner. The entries point into `rows` and are valid only as long as it
// is unchanged. Drafted rows of a leader that has no baseline are ignored.
std::vector<LeaderRows> leader_rows(const std::vector<DraftingRow>& rows) {
  std::vector<LeaderRows> leaders;
  for (const DraftingRow& row : rows) {
    if (row.drafting.kind == runtime::DraftKind::None) leaders.push_back({.leader = row.leader, .baseline = &row});
  }
  for (LeaderRows& l : leaders) {
    for (const DraftingRow& row : rows) {
      if (row.leader != l.leader || row.drafting.kind == runtime::DraftKind::None || !row.agrees_with_baseline) continue;
      if (!drafting_pays(l.baseline->timing, row.timing)) continue;
      // Among the rows that pay, the lowest median wins; on a tie the earlier row stays.
      if (l.drafted == nullptr || row.timing.median.total_ms < l.drafted->timing.median.total_ms) l.drafted = &row;
    }
  }
  return leaders;
}

std::string leader_verdict(const std::vector<DraftingRow>& rows, const LeaderRows& l) {
  const double base_ms = l.baseline->timing.median.total_ms;
  if (l.drafted != nullptr) {
    const DraftingRow& best = *l.drafted;
    // The share saved compares medians: 800 ms against 1000 ms gives (1 - 0.8) * 100 = 20%.
    return fmt::format("{} bought {}% of the request's time through llama-server: {} ms against {} ms without ({})",
                       kind_text(best.drafting),
                       core::format_fixed((1.0 - best.timing.median.total_ms / base_ms) * 100.0, 0),
                       core::format_fixed(best.timing.median.total_ms, 0), core::format_fixed(base_ms, 0),
                       acceptance_text(best.timing));
  }
  // Lists what was tried, so the reader can see why each row lost. A row may well be faster than
  // the baseline and still be refused for its tokens, which is why that is spelled out beside its
  // time.
  std::vector<std::string> tried;
  for (const DraftingRow& row : rows) {
    if (row.leader != l.leader || row.drafting.kind == runtime::DraftKind::None) continue;
    tried.push_back(fmt::format("{} {} ms ({}{})", kind_text(row.drafting),
                                core::format_fixed(row.timing.median.total_ms, 0), acceptance_text(row.timing),
                                row.agrees_with_baseline ? "" : "; other tokens than without drafting"));
  }
  return fmt::format("no drafting: none was faster than {} ms without it by more than the rows' spread{}{}",
                     core::format_fixed(base_ms, 0), tried.empty() ? "" : ": ", fmt::join(tried, ", "));
}

std::string best_text(const LeaderRows& l) {
  return fmt::format("{} {}", core::to_text(l.baseline->config.quantization),
                     l.drafted != nullptr ? "with " + kind_text(l.drafted->drafting) : std::string("without drafting"));
}

// Starts from no drafting and leader 0, so a choice made earlier on the same outcome cannot
// survive. Without any baseline row it stops there and leaves the verdict as it was.
void choose_undisturbed(DraftingOutcome& outcome) {
  outcome.chosen = runtime::Drafting{};
  outcome.chosen_leader = 0;
  const std::vector<LeaderRows> leaders = leader_rows(outcome.rows);
  if (leaders.empty()) return;
  const LeaderRows& winner = leaders.front();
  const LeaderRows* chosen = &winner;
  for (const LeaderRows& l : leaders) {
    // A runner-up takes the place only with a drafted row that pays against its own baseline;
    // being quicker without drafting is not enough.
    if (&l == &winner || l.drafted == nullptr) continue;
    // Measured against the best of whoever is chosen so far, not the winner each time, so a third
    // leader would have to beat the second one clearly as well.
    if (drafting_pays(chosen->best().timing, l.drafted->timing)) chosen = &l;
  }
  outcome.chosen_leader = chosen->leader;
  // Otherwise the default set at the top stands, which means no drafting.
  if (chosen->drafted != nullptr) outcome.chosen = chosen->drafted->drafting;
  // When the place changes hands, the sentence gives both times and then why drafting pays for the
  // new leader.
  if (chosen != &winner) {
    outcome.verdict = fmt::format(
        "{} takes the winner's place: {} ms for the request through llama-server against {} ms for {} ({}; {})",
        best_text(*chosen), core::format_fixed(chosen->best().timing.median.total_ms, 0),
        core::format_fixed(winner.best().timing.median.total_ms, 0), best_text(winner),
        acceptance_text(chosen->best().timing), leader_verdict(outcome.rows, *chosen));
    return;
  }
  outcome.verdict = leader_verdict(outcome.rows, winner);
  // The winner kept its place, so the other leaders are still named with their best time.
  for (const LeaderRows& l : leaders) {
    if (&l == &winner) continue;
    outcome.verdict += fmt::format("; the runner-up {}: {} ms, not faster by more than the rows' spread", best_text(l),
                                   core::format_fixed(l.best().timing.median.total_ms, 0));
  }
}

}  // namespace

// Other work on the machine does not alter the choice, it only qualifies the sentence. With a
// baseline present the verdict is written afresh each time, so calling this twice does not add the
// remark twice.
void choose_drafting(DraftingOutcome& outcome) {
  choose_undisturbed(outcome);
  if (outcome.disturbed_by) {
    outcome.verdict += fmt::format(" (timed beside other work: {} cores busy)",
                                   core::format_fixed(*outcome.disturbed_by, 1));
  }
}

// The tokens themselves are not kept, so agreement cannot be judged again after reading back; the
// verdict on each row is stored instead. The acceptance rate is written for readers of the report,
// while the parser uses only the two counts.
core::JsonValue to_json_value(const DraftingOutcome& outcome) {
  core::JsonValue rows = core::JsonValue::array();
  for (const DraftingRow& row : outcome.rows) {
    const ServerTiming& t = row.timing;
    core::JsonValue entry{{"tool", "llama-server"},
                          {"config", core::to_json_value(row.config)},
                          {"leader", row.leader},
                          {"drafting", std::string(runtime::to_text(row.drafting.kind))},
                          {"draft_max", row.drafting.draft_max},
                          {"draft_model", row.drafting.kind == runtime::DraftKind::Model
                                          ? core::JsonValue(row.drafting.draft_model.string())
                                          : core::JsonValue()},
                          {"runs", t.runs},
                          {"drafted", t.drafted},
                          {"accepted", t.accepted},
                          {"acceptance_rate", core::json_or_null(t.acceptance())},
                          {"same_tokens_every_run", t.same_tokens},
                          {"first_difference", core::json_or_null(row.first_difference)},
                          {"margin_at_difference", core::json_or_null(row.margin_at_difference)},
                          {"agrees_with_baseline", row.agrees_with_baseline}};
    // The request's figures, as every timed row keeps them, on the row itself.
    entry.update(to_json_value(RequestSummary{.median = t.median,
                                              .fastest_total_ms = t.fastest_total_ms,
                                              .slowest_total_ms = t.slowest_total_ms}));
    rows.push_back(std::move(entry));
  }
  // Paths are null unless they apply: the chosen model's path appears only when the chosen kind
  // drafts with a model.
  return core::JsonValue{{"rows", rows},
                         {"chosen", std::string(runtime::to_text(outcome.chosen.kind))},
                         {"chosen_draft_max", outcome.chosen.draft_max},
                         {"chosen_leader", outcome.chosen_leader},
                         {"chosen_draft_model", outcome.chosen.kind == runtime::DraftKind::Model
                                                    ? core::JsonValue(outcome.chosen.draft_model.string())
                                                    : core::JsonValue()},
                         {"verdict", outcome.verdict},
                         {"draft_model", outcome.draft_model ? core::JsonValue(outcome.draft_model->string())
                                                             : core::JsonValue()},
                         {"text", outcome.text ? core::JsonValue(outcome.text->string()) : core::JsonValue()},
                         {"disturbed_by_cores", core::json_or_null(outcome.disturbed_by)}};
}

// Each problem is an error, never a partial outcome, apart from a few optional members that are
// treated as absent when they do not fit.
core::Result<DraftingOutcome> drafting_outcome_from_json(const core::JsonValue& value) {
  if (!value.is_object()) return core::fail("malformed drafting: not an object");
  DraftingOutcome outcome;
  core::RecordReader read(value);
  const core::JsonValue& rows = read.member("rows");
  const auto chosen = runtime::draft_kind_from_text(read.text("chosen"));
  outcome.chosen.draft_max = read.u32("chosen_draft_max");
  outcome.verdict = read.text("verdict");
  const core::JsonValue& chosen_model = read.member("chosen_draft_model");
  const core::JsonValue& draft = read.member("draft_model");
  const core::JsonValue& text = read.member("text");
  // Checked before any of the members read above is put to use.
  if (read.error()) return core::fail(read.error()->context("malformed drafting"));
  // A kind that is well-formed text but unknown is not a reader error, so it needs a test of its
  // own.
  if (!chosen) return core::fail("malformed drafting: chosen");
  if (!rows.is_array()) return core::fail("malformed drafting: rows");
  if (draft.is_string()) outcome.draft_model = draft.get<std::string>();
  if (text.is_string()) outcome.text = text.get<std::string>();
  // Looked up directly because the member may be missing or null, which both mean that nothing
  // disturbed the timing. A number that is there must be plausible.
  if (const auto busy = value.find("disturbed_by_cores"); busy != value.end() && busy->is_number()) {
    if (!core::plausible(core::Figure::BusyCores, busy->get<double>())) return core::fail("malformed drafting: busy cores");
    outcome.disturbed_by = busy->get<double>();
  }
  outcome.chosen.kind = *chosen;
  const auto chosen_leader = leader_member(value, "chosen_leader");
  if (!chosen_leader) return core::fail("malformed drafting: chosen_leader");
  outcome.chosen_leader = *chosen_leader;
  // A model choice without a path could not be run again, so it is refused here; the rows below
  // accept a missing path.
  if (*chosen == runtime::DraftKind::Model) {
    if (!chosen_model.is_string()) return core::fail("malformed drafting: a draft model chosen without its path");
    outcome.chosen.draft_model = chosen_model.get<std::string>();
  }
  for (const core::JsonValue& entry : rows) {
    if (!entry.is_object()) return core::fail("malformed drafting: a row");
    core::RecordReader r(entry);
    DraftingRow row;
    auto config = core::runtime_config_from_json(r.member("config"));
    if (!config) return core::fail(config.error().context("malformed drafting row"));
    row.config = *config;
    const auto leader = leader_member(entry, "leader");
    if (!leader) return core::fail("malformed drafting row: leader");
    row.leader = *leader;
    const auto kind = runtime::draft_kind_from_text(r.text("drafting"));
    row.drafting.draft_max = r.u32("draft_max");
    const core::JsonValue& model = r.member("draft_model");
    ServerTiming& t = row.timing;
    t.runs = r.u32("runs");
    t.drafted = r.u64("drafted");
    t.accepted = r.u64("accepted");
    t.same_tokens = r.boolean("same_tokens_every_run");
    row.agrees_with_baseline = r.boolean("agrees_with_baseline");
    const core::JsonValue& difference = r.member("first_difference");
    const core::JsonValue& margin = r.member("margin_at_difference");
    if (r.error()) return core::fail(r.error()->context("malformed drafting row"));
    if (!kind) return core::fail("malformed drafting row: drafting");
    // Null stands for no difference and leaves the field empty.
    if (difference.is_number_unsigned()) row.first_difference = difference.get<std::uint32_t>();
    // An unusable margin is dropped and the row kept: the agreement it led to is stored on its
    // own.
    if (margin.is_number() && std::isfinite(margin.get<double>()) && margin.get<double>() >= 0) {
      row.margin_at_difference = margin.get<double>();
    }
    row.drafting.kind = *kind;
    if (model.is_string()) row.drafting.draft_model = model.get<std::string>();
    // The request's figures sit on the row object itself, as to_json_value merged them in, so the
    // same entry is parsed again for them.
    auto request = request_summary_from_json(entry);
    if (!request) return core::fail(request.error().context("malformed drafting row"));
    t.median = request->median;
    t.fastest_total_ms = request->fastest_total_ms;
    t.slowest_total_ms = request->slowest_total_ms;
    core::FigureCheck check;
    check(core::Figure::ThreadCount, row.config.threads)(core::Figure::RunCount, t.runs);
    if (check.error()) return core::fail(check.error()->context("drafting row"));
    // Keeps the acceptance share from passing 100%.
    if (t.accepted > t.drafted) return core::fail("drafting row: more drafted tokens accepted than drafted");
    outcome.rows.push_back(std::move(row));
  }
  // Each leader's rows are compared with its one row without drafting.
  const auto baselines = [&](std::uint32_t leader) {
    return std::count_if(outcome.rows.begin(), outcome.rows.end(), [&](const DraftingRow& row) {
      return row.leader == leader && row.drafting.kind == runtime::DraftKind::None;
    });
  };
  for (const DraftingRow& row : outcome.rows) {
    // With no baseline a leader would drop out of leader_rows unseen, and with two it would appear
    // there twice. Rows for leaders 0 and 1 therefore need two rows without drafting, one for
    // each.
    if (baselines(row.leader) != 1) return core::fail("malformed drafting: a leader without one row without drafting");
  }
  // An outcome without rows is accepted, and there is then nothing to hold the chosen leader
  // against.
  if (!outcome.rows.empty() && baselines(outcome.chosen_leader) != 1) {
    return core::fail("malformed drafting: the chosen leader has no row without drafting");
  }
  return outcome;
}

}  // namespace quenrith::optimizer
