/*
 * Two layers are tested: the parsing and argument-building functions on hand-written strings, then
 * `LlamaServer` against a Python script that stands in for the real program. The fixture puts that
 * script on PATH and tells it through environment variables where to leave its pid and its
 * arguments. A test picks the script's behaviour through one more variable, set before `start`,
 * since a process takes its environment when it is launched. Tests that launch the script end by
 * checking through the pid file that the process is gone, whether or not the start or the request
 * succeeded.
 */
#include "runtime/llama_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/kit/process_state.hpp"
#include "tests/kit/stand_in_tools.hpp"

namespace quenrith::runtime {
namespace {

using quenrith::testing::is_running;

using namespace std::chrono_literals;
using quenrith::testing::PathMode;
using quenrith::testing::ScopedEnv;
using quenrith::testing::StandInTools;

// Members only, without the surrounding braces, so that a case can append further fields after a
// comma. `predicted_n` is 3, so a body built on it is consistent only with a list of three tokens.
constexpr std::string_view kTimings =
    R"("prompt_n": 4, "prompt_ms": 2.0, "predicted_n": 3, "predicted_ms": 30.0)";

// The result ends in two braces, the first closing `timings` and the second the body. Dropping the
// last character therefore leaves the body open for more top-level fields, which the test of the
// likeliest tokens relies on.
std::string reply(std::string_view tokens, std::string_view timings) {
  return std::string(R"({"content": "", "tokens": )") + std::string(tokens) + R"(, "timings": {)" +
         std::string(timings) + "}}";
}

TEST(ParseCompletion, ReadsTheTimingsAndTheDraftCountsWhereTheServerDrafted) {
  const auto plain = parse_completion(reply("[1, 2, 3]", kTimings));
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->tokens, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(plain->prompt_n, 4u);
  // 4 tokens in 2 ms are 4 * 1000 / 2 = 2000 per second; below, 3 tokens in 30 ms are 100 per
  // second.
  EXPECT_DOUBLE_EQ(plain->prompt_tokens_per_sec(), 2000.0);
  EXPECT_DOUBLE_EQ(plain->gen_tokens_per_sec(), 100.0);
  // The server leaves the draft counts out when it drafted nothing.
  EXPECT_EQ(plain->draft_n, 0u);
  EXPECT_EQ(plain->draft_accepted, 0u);

  const auto drafted =
      parse_completion(reply("[1, 2, 3]", std::string(kTimings) + R"(, "draft_n": 10, "draft_n_accepted": 4)"));
  ASSERT_TRUE(drafted.has_value()) << drafted.error().message();
  EXPECT_EQ(drafted->draft_n, 10u);
  EXPECT_EQ(drafted->draft_accepted, 4u);
}

TEST(ParseCompletion, OddOrAbsentFieldsAreErrorsNamingThem) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::string t(kTimings);
  // Most bodies depart from a good reply in one place, which ties each message to one check. 1e400
  // is valid JSON grammar but beyond the range of a double, so the expected error is that of the
  // whole text and not one about `predicted_ms`. With two tokens listed, the count of 3 in
  // `timings` is what disagrees.
  const Case cases[] = {
      {"", "the reply is not JSON"},
      {"<html>503</html>", "the reply is not JSON: <html>503</html>"},
      {"[1, 2]", "the reply is not a JSON object"},
      {R"({"tokens": [1]})", "no 'timings' object in the reply"},
      {R"({"tokens": [1], "timings": [1]})", "no 'timings' object in the reply"},
      {reply("\"1 2 3\"", t), "'tokens' is not a list"},
      {R"({"timings": {)" + t + "}}", "no 'tokens' in the reply"},
      {reply("[1, -2, 3]", t), "'tokens' holds -2, not a token id"},
      {reply("[1, 2.5, 3]", t), "'tokens' holds 2.5, not a token id"},
      {reply("[1, 2, 3]", R"("prompt_n": 4, "prompt_ms": 2.0, "predicted_n": 3)"), "no 'predicted_ms' in the reply"},
      {reply("[1, 2, 3]", R"("prompt_n": 4, "prompt_ms": 2.0, "predicted_n": "3", "predicted_ms": 30.0)"),
       "'predicted_n' is not a number: \"3\""},
      {reply("[1, 2, 3]", R"("prompt_n": 4, "prompt_ms": -2.0, "predicted_n": 3, "predicted_ms": 30.0)"),
       "'prompt_ms' is -2.0, not a figure"},
      {reply("[1, 2, 3]", R"("prompt_n": 4.5, "prompt_ms": 2.0, "predicted_n": 3, "predicted_ms": 30.0)"),
       "'prompt_n' is 4.5, not a count"},
      {reply("[1, 2, 3]", R"("prompt_n": 4, "prompt_ms": 2.0, "predicted_n": 3, "predicted_ms": 1e400)"),
       "the reply is not JSON"},
      {reply("[1, 2]", t), "'predicted_n' is 3 but the reply holds 2 tokens"},
      {reply("[1, 2, 3]", R"("prompt_n": 4, "prompt_ms": 2.0, "predicted_n": 3, "predicted_ms": 0)"),
       "tokens generated in no time"},
      {reply("[1, 2, 3]", t + R"(, "draft_n": 2, "draft_n_accepted": 5)"), "5 drafted tokens accepted of 2 drafted"},
      {reply("[1, 2, 3]", t + R"(, "draft_n": null)"), "'draft_n' is not a number: null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto parsed = parse_completion(c.body);
    ASSERT_FALSE(parsed.has_value());
    // A substring is enough here, because some messages go on to quote the reply.
    EXPECT_NE(parsed.error().message().find(c.message), std::string::npos) << parsed.error().message();
  }
}

TEST(ParseCompletion, TheTwoLikeliestTokensWhereAskedFor) {
  // Starts with a comma and ends with the body's closing brace, to take the place of the brace
  // that `pop_back` removes below.
  const std::string probabilities =
      R"(, "completion_probabilities": [)"
      R"({"top_logprobs": [{"id": 1, "logprob": -0.5}, {"id": 7, "logprob": -0.75}]},)"
      R"({"top_logprobs": [{"id": 2, "logprob": -1.0}, {"id": 7, "logprob": -1.0}]},)"
      R"({"top_logprobs": [{"id": 3, "logprob": -0.25}, {"id": 7, "logprob": -3.25}]}]})";
  std::string body = reply("[1, 2, 3]", kTimings);
  body.pop_back();
  const auto parsed = parse_completion(body + probabilities, true);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  ASSERT_EQ(parsed->choices.size(), 3u);
  EXPECT_EQ(parsed->choices[0].first, 1);
  EXPECT_EQ(parsed->choices[0].second, 7);
  std::vector<double> margins;
  for (const TokenChoice& choice : parsed->choices) margins.push_back(choice.margin());
  // The margins are -0.5 + 0.75 = 0.25, then 0 for a tie, which is accepted, then -0.25 + 3.25 =
  // 3. All these values are exact in binary, so comparing doubles for equality holds.
  EXPECT_EQ(margins, (std::vector<double>{0.25, 0.0, 3.0}));
  // Without the flag the same list is ignored, not refused.
  EXPECT_TRUE(parse_completion(body + probabilities, false)->choices.empty());
  // The server leaves out tokens whose text ends in an unfinished UTF-8 sequence.
  const auto fewer = parse_completion(
      body + R"(, "completion_probabilities": [{"top_logprobs": [{"id": 3, "logprob": -1}, {"id": 4, "logprob": -2}]}]})",
      true);
  ASSERT_TRUE(fewer.has_value()) << fewer.error().message();
  // One entry for three tokens is accepted, so an index into `choices` is not an index into
  // `tokens`. More entries than tokens is an error, as the four-entry case below shows.
  EXPECT_EQ(fewer->choices.size(), 1u);

  struct Case {
    std::string probabilities;
    std::string message;
  };
  // Each string completes the open body; the lone brace closes it with no list at all. In the last
  // case -2 comes before -1, which would make the margin -1 and break the rule that it is at least
  // 0.
  const Case cases[] = {
      {"}", "no 'completion_probabilities' list in the reply"},
      {R"(, "completion_probabilities": [{}, {}, {}, {}]})", "'completion_probabilities' holds 4 entries for 3 tokens"},
      {R"(, "completion_probabilities": [{"top_logprobs": [{"id": 1, "logprob": -1}]}]})",
       "a 'completion_probabilities' entry without two 'top_logprobs'"},
      {R"(, "completion_probabilities": [{"top_logprobs": [{"id": 1, "logprob": -1}, {"logprob": -2}]}]})",
       "a 'top_logprobs' entry without an 'id' and a 'logprob' number"},
      {R"(, "completion_probabilities": [{"top_logprobs": [{"id": 1, "logprob": -2}, {"id": 2, "logprob": -1}]}]})",
       "'top_logprobs' out of order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probabilities);
    const auto odd = parse_completion(body + c.probabilities, true);
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error().message(), c.message);
  }
}

TEST(ServerArgs, BindsToLoopbackOnlyWithOneSlotAndNoPromptCacheAndTheDraftingAskedFor) {
  const ServerSettings settings{.model = "/m/model.gguf",
                                .threads = 4,
                                .context = 1024,
                                .extra_args = {"-fa", "on"},
                                .drafting = Drafting{.kind = DraftKind::Model, .draft_max = 8,
                                                     .draft_model = "/m/draft.gguf"}};
  // The whole vector is compared, so order counts: the caller's extra flags come after the fixed
  // ones and before the drafting ones. The thread count goes to both `-t` and `-tb`.
  EXPECT_EQ(server_args(settings, 4321),
            (std::vector<std::string>{"-m", "/m/model.gguf", "--host", "127.0.0.1", "--port", "4321", "-t", "4", "-tb",
                                      "4", "-c", "1024", "-np", "1", "--cache-ram", "0", "--no-webui", "-fa", "on",
                                      "--spec-type", "draft-simple", "--model-draft", "/m/draft.gguf",
                                      "--spec-draft-n-max", "8"}));
  // For n-gram drafting the one maximum is given as both the upper and the lower bound.
  EXPECT_EQ(drafting_args(Drafting{.kind = DraftKind::Ngram, .draft_max = 16}),
            (std::vector<std::string>{"--spec-type", "ngram-mod", "--spec-ngram-mod-n-max", "16",
                                      "--spec-ngram-mod-n-min", "16"}));
  EXPECT_TRUE(drafting_args(Drafting{}).empty());
}

// Gives 0 when the file is absent or holds no number, which callers must treat as "no pid
// written".
pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// The stand-in server of the test kit as `llama-server` on PATH, run as the environment says.
class StandInServer : public ::testing::Test {
 protected:
  StandInServer()
      : tools_(PathMode::First),
        pid_(tools_.dir() / "server.pid"),
        args_(tools_.dir() / "server.args"),
        pid_env_("QUENRITH_STAND_IN_PID", pid_.string()),
        args_env_("QUENRITH_STAND_IN_ARGS", args_.string()) {
    // `exec` replaces the shell with Python, so the process that was launched is the server
    // itself: signals reach it directly and its exit status is the one seen. The quoted `"$@"`
    // keeps each argument whole.
    tools_.add_script("llama-server",
                      "exec python3 '" QUENRITH_SOURCE_DIR "/tests/kit/llama_server_stand_in.py' \"$@\"");
  }
  ServerSettings settings(std::chrono::milliseconds ready_within = 10s) const {
    return ServerSettings{.model = "/m/model.gguf", .threads = 2, .context = 512, .ready_within = ready_within,
                          .request_within = 10s};
  }
  // The server's process, once it wrote its pid, is gone within a few seconds.
  void expect_gone() const {
    const pid_t pid = read_pid(pid_);
    // Without this check a script that never ran would leave pid 0, and the test would say nothing
    // about a real process.
    ASSERT_GT(pid, 0);
    // Polls up to 300 times 10 ms, about 3 s, and returns as soon as the process is gone.
    for (int i = 0; i < 300 && is_running(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(is_running(pid));
  }

  // Declaration order matters: the two paths are built from the directory of `tools_`, and the
  // environment entries from the paths. Destruction runs the other way, so the directory's owner
  // goes last.
  StandInTools tools_;
  std::filesystem::path pid_;
  std::filesystem::path args_;
  ScopedEnv pid_env_;
  ScopedEnv args_env_;
};

TEST_F(StandInServer, AnswersGreedyGenerationsAndStopsWhenDone) {
  ScopedEnv mode("QUENRITH_STAND_IN_SERVER", "ok");
  {
    // The inner block ends the server's lifetime before `expect_gone` looks for the process; in
    // the same scope it would still be running.
    ServerSettings s = settings();
    s.drafting = Drafting{.kind = DraftKind::Ngram, .draft_max = 64};
    auto server = LlamaServer::start(s);
    ASSERT_TRUE(server.has_value()) << server.error().chain_text();
    const auto prompt = (*server)->tokenize("the cat sat on the mat");
    ASSERT_TRUE(prompt.has_value()) << prompt.error().chain_text();
    EXPECT_EQ(prompt->size(), 6u);
    const auto completion = (*server)->complete(*prompt, 20);
    ASSERT_TRUE(completion.has_value()) << completion.error().chain_text();
    EXPECT_EQ(completion->tokens.size(), 20u);
    EXPECT_EQ(completion->prompt_n, 6u);
    EXPECT_EQ(completion->draft_n, 40u);
    EXPECT_EQ(completion->draft_accepted, 10u);
    std::ifstream args(args_);
    const std::string text((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("--host\n127.0.0.1\n"), std::string::npos) << text;
    // The script records one argument per line. Matching the port ties what `port()` reports to
    // what the process was told.
    EXPECT_NE(text.find("--port\n" + std::to_string((*server)->port()) + "\n"), std::string::npos) << text;
  }
  expect_gone();
}

TEST_F(StandInServer, NeverReadyIsAnErrorWithinTheBoundAndLeavesNothingRunning) {
  ScopedEnv mode("QUENRITH_STAND_IN_SERVER", "never-ready");
  const auto start = std::chrono::steady_clock::now();
  const auto server = LlamaServer::start(settings(1s));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(server.has_value());
  EXPECT_NE(server.error().message().find("llama-server was not ready within 1 s"), std::string::npos)
      << server.error().message();
  // The limit is 5 s: the 1 s readiness bound, the 2 s stop grace and 2 s of slack.
  EXPECT_LT(took, 1s + kStopGrace + 2s);
  // A failed start hands back no object whose destructor could stop the process, so `start` itself
  // must have done it.
  expect_gone();
}

TEST_F(StandInServer, ExitingAtOnceIsAnErrorQuotingItsLog) {
  ScopedEnv mode("QUENRITH_STAND_IN_SERVER", "exits");
  const auto start = std::chrono::steady_clock::now();
  const auto server = LlamaServer::start(settings());
  ASSERT_FALSE(server.has_value());
  // The default readiness bound of the fixture is 10 s, so finishing within 5 s shows that the
  // exit was noticed and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not the readiness bound
  EXPECT_EQ(server.error().message(),
            "llama-server exited before it was ready (exit status 1): main: error: couldn't bind HTTP server "
            "socket, hostname: 127.0.0.1");
  expect_gone();
}

TEST_F(StandInServer, ProgramMissingIsAnErrorNamingIt) {
  ServerSettings s = settings();
  s.program = (tools_.dir() / "no-such-server").string();
  const auto server = LlamaServer::start(s);
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().message(),
            "llama-server exited before it was ready: it could not start: No such file or directory");
}

TEST_F(StandInServer, OddRepliesAreErrorsAndTheServerStillStops) {
  ScopedEnv mode("QUENRITH_STAND_IN_SERVER", "reply");
  const auto reply_file = tools_.dir() / "reply.json";
  ScopedEnv reply_env("QUENRITH_STAND_IN_REPLY", reply_file.string());
  struct Case {
    std::string body;
    std::string message;
  };
  // The second body passes `parse_completion`, its three tokens agreeing with `predicted_n`; it
  // fails only against the 5 tokens requested, a check that needs the request as well as the
  // reply.
  const Case cases[] = {
      {R"({"content": "", "tokens": [1, 2]})", "/completion: no 'timings' object in the reply"},
      {reply("[1, 2, 3]", kTimings), "/completion: 3 tokens generated of the 5 asked for"},
      {"not json", "/completion: the reply is not JSON: not json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The temporary stream closes at the end of this statement, so the whole reply is on disk
    // before the server starts.
    std::ofstream(reply_file) << c.body;
    {
      auto server = LlamaServer::start(settings());
      ASSERT_TRUE(server.has_value()) << server.error().chain_text();
      const auto completion = (*server)->complete({1, 2}, 5);
      ASSERT_FALSE(completion.has_value());
      EXPECT_EQ(completion.error().chain_text(), c.message);
    }
    expect_gone();
  }
}

}  // namespace
}  // namespace quenrith::runtime
