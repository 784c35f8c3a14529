/*
 * Drives measure_drafting against a scripted llama-server whose pace, drafting gain, parting
 * tokens and failures are set through environment variables, so every choice can be checked
 * against known numbers. The fixture installs that script and a short text, then collects the
 * notes and progress lines of each run. A variable has to be set before the run, because the
 * server process reads its environment after it starts. Tests that run more than once in one
 * fixture clear the notes between runs, since those are appended to one vector.
 */
#include "optimizer/measurement/drafting/drafting_stage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "tests/kit/process_state.hpp"
#include "tests/kit/stand_in_tools.hpp"

namespace quenrith::optimizer {
namespace {

using namespace std::chrono_literals;
using quenrith::testing::PathMode;
using quenrith::testing::ScopedEnv;
using quenrith::testing::StandInTools;

// Default knobs are set rather than left absent, because a winner without knobs is not timed for
// drafting at all.
MeasuredRow llama_row(core::QuantizationStrategy quantization) {
  MeasuredRow row;
  row.config = core::RuntimeConfig{core::RuntimeKind::LlamaCpp, quantization, 4, 2048, 0};
  row.knobs = LlamaKnobs{};
  return row;
}

// The test kit's stand-in server as llama-server, its speed set by the environment.
class DraftingStage : public ::testing::Test {
 protected:
  // The text path and the count file both lie in the directory of tools_, so tools_ has to be
  // built first.
  DraftingStage()
      : tools_(PathMode::First),
        text_(tools_.dir() / "text.txt"),
        count_("QUENRITH_STAND_IN_COUNT", (tools_.dir() / "requests").string()) {
    // With exec the shell is replaced by python, so signals and the exit status belong to the
    // server process itself.
    tools_.add_script("llama-server",
                      "exec python3 '" QUENRITH_SOURCE_DIR "/tests/kit/llama_server_stand_in.py' \"$@\"");
    // The temporary stream closes at the end of this statement, so the text is complete on disk
    // before a test reads it.
    std::ofstream(text_) << "def f(x):\n    return x + 1\n";
  }
  // Depth 0 and eight prompt tokens keep the prompt short, and two repetitions are the fewest that
  // can show a spread.
  DraftingRequest request(std::uint32_t gen_tokens) const {
    return DraftingRequest{.workload = Workload{.prompt_tokens = 8, .gen_tokens = gen_tokens, .depth = 0},
                           .repetitions = 2,
                           .draft_model = std::nullopt,
                           .text = text_,
                           .judge_load = false};
  }
  // The span points at the local winner, which outlives the call; a single leader leaves no
  // runner-up to take its place.
  std::optional<DraftingOutcome> run(const DraftingRequest& r) {
    const DraftingLeader winner{llama_row(core::QuantizationStrategy::Q4_0), "/m/q4_0.gguf"};
    return measure_drafting(std::span(&winner, 1), r, notes_, core::kCurrentEdition, sink_);
  }

  // Declaration order is initialisation order: moving this below text_ or count_ would have them
  // read its directory before it exists.
  StandInTools tools_;
  std::filesystem::path text_;
  ScopedEnv count_;
  std::vector<std::string> notes_;
  core::CapturingLineSink sink_;
};

TEST_F(DraftingStage, TakesDraftingExactlyWhereItIsFasterByMoreThanTheSpread) {
  struct Case {
    const char* name;
    const char* draft_factor;  // drafting's time per token over none's
    const char* spread;        // the requests' relative wobble
    bool taken;
  };
  // The last case is the subtle one: a factor of 0.9 saves a tenth of the time per token, which a
  // wobble of 0.2 swallows, so no drafting is taken.
  const Case cases[] = {
      {"twice as fast, steady", "0.5", "0", true},
      {"as fast", "1.0", "0", false},
      {"slower", "1.3", "0", false},
      {"faster by less than the wobble", "0.9", "0.2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv factor("QUENRITH_STAND_IN_DRAFT", c.draft_factor);
    ScopedEnv spread("QUENRITH_STAND_IN_SPREAD", c.spread);
    notes_.clear();
    const auto outcome = run(request(kLeastDraftingGenTokens));
    ASSERT_TRUE(outcome.has_value());
    // The streamed front() is evaluated only when the expectation fails, that is when there is a
    // note, so it never touches an empty vector.
    EXPECT_TRUE(notes_.empty()) << notes_.front();
    ASSERT_EQ(outcome->rows.size(), 2u);
    EXPECT_EQ(outcome->rows[0].drafting.kind, runtime::DraftKind::None);
    EXPECT_EQ(outcome->rows[1].drafting.kind, runtime::DraftKind::Ngram);
    EXPECT_EQ(outcome->rows[1].timing.runs, 2u);
    EXPECT_DOUBLE_EQ(outcome->rows[1].timing.acceptance().value_or(0.0), 0.25);
    // Without drafting nothing is drafted, so the acceptance is absent rather than zero.
    EXPECT_FALSE(outcome->rows[0].timing.acceptance().has_value());
    EXPECT_TRUE(outcome->rows[1].agrees_with_baseline);
    EXPECT_EQ(outcome->chosen.kind, c.taken ? runtime::DraftKind::Ngram : runtime::DraftKind::None);
    // Comparing two booleans also checks the reverse: a verdict must not claim a gain where
    // drafting was refused.
    EXPECT_EQ(outcome->verdict.starts_with("ngram drafting (64 ahead) bought"), c.taken) << outcome->verdict;
  }
}

// Where drafting parts from the greedy tokens, the model's own two likeliest there decide: a
// near-tie turned by the batch's arithmetic is the model's greedy run still; anything else never
// is, however fast.
TEST_F(DraftingStage, DraftingThatPartsFromTheGreedyTokensIsTakenOnlyAtANearTie) {
  // Drafting is made twice as fast here so that speed never explains a refusal; only the agreement
  // of the tokens can.
  ScopedEnv factor("QUENRITH_STAND_IN_DRAFT", "0.5");
  ScopedEnv part("QUENRITH_STAND_IN_PART_AT", "40");
  for (const auto& [runner_up, agrees] : {std::pair{"-0.11", true}, std::pair{"-2.5", false}}) {
    SCOPED_TRACE(runner_up);
    ScopedEnv close("QUENRITH_STAND_IN_RUNNER_UP", runner_up);
    notes_.clear();
    const auto outcome = run(request(100));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(notes_.empty()) << notes_.front();
    const DraftingRow& ngram = outcome->rows.at(1);
    EXPECT_EQ(ngram.first_difference, 40u);
    ASSERT_TRUE(ngram.margin_at_difference.has_value());
    // Dropping the minus sign and taking off the 0.1 of the likeliest token gives the margin:
    // "-0.11" leaves 0.01, a near-tie, and "-2.5" leaves 2.4, a real difference. The tolerance
    // absorbs the rounding of the decimal subtraction.
    EXPECT_NEAR(*ngram.margin_at_difference, std::stod(std::string(runner_up).substr(1)) - 0.1, 1e-9);
    EXPECT_EQ(ngram.agrees_with_baseline, agrees);
    EXPECT_EQ(outcome->chosen.kind, agrees ? runtime::DraftKind::Ngram : runtime::DraftKind::None);
  }
}

// The runner-up is timed the same way; only its drafting, faster than the winner's best through
// the same server by more than the spread, takes the winner's place.
TEST_F(DraftingStage, TheRunnerUpsDraftingTakesTheWinnersPlaceOnlyWhereItIsFaster) {
  struct Case {
    const char* name;
    const char* models;  // per copy: milliseconds per token, drafting's factor
    std::uint32_t leader;
    runtime::DraftKind kind;
  };
  // Drafted time per token is the pace times the factor. First case: 12 x 0.5 = 6 beats the
  // winner's 10. Second: 6 loses to the winner's own 5. Third: the runner-up's 10 beats 12, but
  // not through drafting, so the winner stays. Fourth: 6 against 6 is a tie, which also keeps the
  // winner.
  const Case cases[] = {
      {"the runner-up drafts, the winner does not", "q4_0.gguf=10:1.0,q6_k.gguf=12:0.5", 1, runtime::DraftKind::Ngram},
      {"both draft, the winner faster", "q4_0.gguf=10:0.5,q6_k.gguf=12:0.5", 0, runtime::DraftKind::Ngram},
      {"the runner-up faster without drafting only", "q4_0.gguf=12:1.0,q6_k.gguf=10:1.0", 0, runtime::DraftKind::None},
      {"the runner-up's drafting no faster than the winner", "q4_0.gguf=6:1.0,q6_k.gguf=12:0.5", 0,
       runtime::DraftKind::None},
  };
  // Position matters: index 0 is the winner and index 1 the runner-up, the numbers that
  // chosen_leader reports. The file names match the keys in the cases' strings.
  const DraftingLeader leaders[] = {{llama_row(core::QuantizationStrategy::Q4_0), "/m/q4_0.gguf"},
                                    {llama_row(core::QuantizationStrategy::Q6_K), "/m/q6_k.gguf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv models("QUENRITH_STAND_IN_MODELS", c.models);
    notes_.clear();
    const auto outcome = measure_drafting(leaders, request(100), notes_, core::kCurrentEdition, sink_);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(notes_.empty()) << notes_.front();
    // Two leaders with two kinds each make four rows, grouped by leader, so index 2 is the
    // runner-up's row without drafting.
    ASSERT_EQ(outcome->rows.size(), 4u);
    EXPECT_EQ(outcome->rows[2].config.quantization, core::QuantizationStrategy::Q6_K);
    EXPECT_EQ(outcome->rows[2].leader, 1u);
    EXPECT_EQ(outcome->rows[2].drafting.kind, runtime::DraftKind::None);
    EXPECT_EQ(outcome->chosen_leader, c.leader);
    EXPECT_EQ(outcome->chosen.kind, c.kind);
    EXPECT_EQ(outcome->verdict.starts_with("Q6_K with ngram drafting (64 ahead) takes the winner's place"),
              c.leader == 1)
        << outcome->verdict;
  }
}

// The named model adds a third row after the undrafted and n-gram ones. Which kind wins is left
// unchecked, as no drafting factor is set here.
TEST_F(DraftingStage, ANamedDraftModelGetsARowOfItsOwn) {
  DraftingRequest r = request(100);
  r.draft_model = "/m/draft.gguf";
  const auto outcome = run(r);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->rows.size(), 3u);
  EXPECT_EQ(outcome->rows[2].drafting.kind, runtime::DraftKind::Model);
  EXPECT_EQ(outcome->rows[2].drafting.draft_model, "/m/draft.gguf");
  EXPECT_EQ(outcome->draft_model, std::filesystem::path("/m/draft.gguf"));
}

TEST_F(DraftingStage, NotTimedBelowTheThresholdOrWithoutTheServerAndAFailingServerIsANote) {
  // One token below the threshold returns before any tool is called, and without a note.
  EXPECT_FALSE(run(request(kLeastDraftingGenTokens - 1)).has_value());
  EXPECT_TRUE(notes_.empty());
  EXPECT_EQ(tools_.calls().size(), 0u);

  {
    // The server ends before it is ready, so the winner has no baseline and the stage stops with a
    // single note.
    ScopedEnv mode("QUENRITH_STAND_IN_SERVER", "exits");
    EXPECT_FALSE(run(request(100)).has_value());
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_NE(notes_[0].find("no drafting: llama-server exited before it was ready (exit status 1)"),
              std::string::npos)
        << notes_[0];
  }
  // The next check compares the whole vector, so the note from the failing server has to go first.
  notes_.clear();
  {
    // For this scope the search path holds only an empty kit, which hides the fixture's
    // llama-server.
    StandInTools empty(PathMode::Only);
    EXPECT_FALSE(run(request(100)).has_value());
    EXPECT_EQ(notes_, std::vector<std::string>{"drafting not timed: llama-server is not installed"});
  }
}

}  // namespace
}  // namespace quenrith::optimizer
