#include "runtime/llamacpp.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/runtime_error.hpp"
#include "runtime/test_support.hpp"
#include "tests/kit/stand_in_tools.hpp"

namespace quenrith::runtime {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Strings = std::vector<std::string>;

// llama-completion of current builds, standard error (model path shortened).
const std::string kCompletionStderr =
    "0.00.003.024 I llama_completion: llama backend init\n"
    "0.00.005.818 I llama_completion: load the model and apply lora adapter, if any\n"
    "0.00.104.445 I llama_completion: llama threadpool init, n_threads = 2\n"
    "0.00.104.752 I generate: n_ctx = 512, n_batch = 2048, n_predict = 50, n_keep = 1\n"
    "0.00.104.752 I \n"
    "0.00.127.279 I common_perf_print:    sampling time =       3.40 ms\n"
    "0.00.127.296 I common_perf_print:    samplers time =       1.53 ms /    61 tokens\n"
    "0.00.127.303 I common_perf_print:        load time =      24.49 ms\n"
    "0.00.127.305 I common_perf_print: prompt eval time =       0.94 ms /    11 tokens (    0.09 ms per token, "
    "11727.08 tokens per second)\n"
    "0.00.127.307 I common_perf_print:        eval time =      17.04 ms /    49 runs   (    0.35 ms per token,  "
    "2876.43 tokens per second)\n"
    "0.00.127.323 I common_perf_print:       total time =      22.86 ms /    60 tokens\n"
    "0.00.127.324 I common_perf_print: unaccounted time =       1.49 ms /   6.5 %      (total - sampling - prompt "
    "eval - eval) / (total)\n"
    "0.00.127.324 I common_perf_print:    graphs reused =         48\n";

// llama-cli as a chat client, standard output with -st.
const std::string kChatStdout =
    "> Summarize the following text in one sentence:\n"
    " ...generated text...\n"
    "\n"
    "[ Prompt: 11897.3 t/s | Generation: 2087.9 t/s ]\n"
    "\n"
    "\n"
    "Exiting...\n";

// The prompt line comes first and also contains "eval time", so a parser that took the first match
// would report 1.88 and 530.71 instead of the generation figures 1.02 and 984.04.
const std::string kPerfContextLines =
    "llama_perf_context_print: prompt eval time =    4245.68 ms /     8 tokens (  530.71 ms per token,     1.88 "
    "tokens per second)\n"
    "llama_perf_context_print:        eval time =  124973.60 ms /   127 runs   (  984.04 ms per token,     1.02 "
    "tokens per second)\n";

// Its numbers differ from those in kPerfContextLines, which lets the tests that join the two texts
// tell which line was read.
const std::string kPrintTimingsLine =
    "llama_print_timings:        eval time = 115222.19 ms /   510 runs   (  225.93 ms per token,     4.43 tokens per "
    "second)\n";

// Runs each output text through the parser alone, without any adapter or program.
TEST(ParseLlamaTimings, ReadsTheGenerationLineOfEveryKnownForm) {
  using Pair = std::optional<std::pair<double, double>>;
  // The expected pair is tokens per second, then milliseconds per token; an empty one means the
  // parser must return nothing.
  struct Case {
    std::string name;
    std::string output;
    Pair expected;
  };
  // The joined texts pin down precedence. The chat summary stands before the timing line in one
  // case, yet the timing line's 4.43 is expected, so position does not decide between the two
  // forms. Between two timing lines the first decides, even when its latency is "n/a" and a
  // complete line follows: the answer is then absent, not 4.43.
  const Case cases[] = {
      {"llama-completion with timestamps", kCompletionStderr, Pair({2876.43, 0.35})},
      {"llama_perf_context_print", kPerfContextLines, Pair({1.02, 984.04})},
      {"llama_print_timings", kPrintTimingsLine, Pair({4.43, 225.93})},
      {"chat client summary", kChatStdout, Pair({2087.9, 1000.0 / 2087.9})},
      {"generation line wins over the chat summary", kChatStdout + kPrintTimingsLine, Pair({4.43, 225.93})},
      {"first of two generation lines", kPrintTimingsLine + kPerfContextLines, Pair({4.43, 225.93})},
      {"decimal commas",
       "common_perf_print:        eval time =   40380,08 ms /    49 runs   (  824,08 ms per token,     1,21 tokens per "
       "second)\n",
       Pair({1.21, 824.08})},
      {"infinite rate",
       "common_perf_print:        eval time =       0.00 ms /     1 runs   (    0.00 ms per token,      inf tokens per "
       "second)\n",
       std::nullopt},
      {"first generation line without a number decides",
       "llama_print_timings: eval time = 1 ms / 1 runs (n/a ms per token, 4.0 tokens per second)\n" + kPrintTimingsLine,
       std::nullopt},
      {"prompt processing line only",
       "llama_perf_context_print: prompt eval time =    4245.68 ms /     8 tokens (  530.71 ms per token,     1.88 "
       "tokens per second)\n",
       std::nullopt},
      {"zero generation rate", "[ Prompt: 10.0 t/s | Generation: 0.0 t/s ]\n", std::nullopt},
      {"nothing", "hello\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_llama_timings(c.output);
    // ASSERT leaves the test at a mismatch, so below, a parsed value implies that the expected
    // pair can be dereferenced too.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_DOUBLE_EQ(parsed->first, c.expected->first);
      EXPECT_DOUBLE_EQ(parsed->second, c.expected->second);
    }
  }
}

class LlamaCpp : public ::testing::Test {
 protected:
  // The space in the file name shows that the path reaches the program as a single argument. Seven
  // billion parameters at Q4_K_M give the 3500 MB expected later. The batch size has no
  // counterpart in run_args.
  LlamaCpp() {
    model_.path = tools_.temp().write("models/tiny model.gguf", "GGUF\x03\x00\x00\x00");
    model_.format = core::ModelFormat::GGUF;
    model_.ir.param_count = 7'000'000'000;
    config_.quantization = core::QuantizationStrategy::Q4_K_M;
    config_.threads = 8;
    config_.gpu_layers = 0;
    config_.batch_size = 512;
  }

  // The adapter after a successful initialize and load_model.
  LlamaCppAdapter ready() {
    // EXPECT is used because ASSERT cannot appear in a function that returns a value; a failed
    // step is recorded and the adapter is returned all the same.
    LlamaCppAdapter adapter;
    EXPECT_TRUE(adapter.initialize(config_).has_value());
    EXPECT_TRUE(adapter.load_model(model_).has_value());
    return adapter;
  }

  // The complete argument list expected of a generation run, in order, with the finishing flags
  // last. The prompt is fixed, so this fits only tests that pass the same text; its quotes and
  // line break must arrive unchanged, as they would not if a shell split the command.
  Strings run_args(const Strings& finish) const {
    Strings args{"-m",     model_.path.string(), "--threads", "8", "--n-gpu-layers", "0", "--ctx-size", "512",
                 "-p",     "Say \"hi\"\nplease", "--n-predict", "50"};
    args.insert(args.end(), finish.begin(), finish.end());
    return args;
  }

  StandInTools tools_;
  core::ModelInfo model_;
  core::RuntimeConfig config_;
};

// Covers the choice of program, the finishing flags and the probe that initialize runs for each
// program.
TEST_F(LlamaCpp, ChoosesTheProgramAndHowItsRunEnds) {
  struct Case {
    std::string name;
    bool completion;
    std::optional<std::string> cli_help;  // llama-cli present, with this --help text
    std::string program;
    Strings finish;
  };
  // When both programs exist, llama-completion wins and the help text of llama-cli has no effect:
  // the flag stays "-no-cnv" although "-st" is on offer. For llama-cli alone, "-st" beats
  // "-no-cnv" where the help lists both, and a help text with neither leaves the list empty.
  const Case cases[] = {
      {"completion preferred", true, "  -st, --single-turn", "llama-completion", {"-no-cnv"}},
      {"completion alone", true, std::nullopt, "llama-completion", {"-no-cnv"}},
      {"chat client", false, "-cnv, --conversation\n-no-cnv, --no-conversation\n-st, --single-turn", "llama-cli",
       {"-st"}},
      {"2025 llama-cli without single turn", false, "-no-cnv, --no-conversation", "llama-cli", {"-no-cnv"}},
      {"2024 llama-cli", false, "-p, --prompt PROMPT", "llama-cli", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so that a program added for an earlier case cannot be found in a later
    // one.
    StandInTools tools;
    if (c.completion) tools.add("llama-completion", {{"", "version: 7100 (abc)\nbuilt with cc\n", 0}});
    // A single reply serves both probes, since the last reply is repeated for further runs; the
    // version probe therefore receives the help text as well.
    if (c.cli_help) tools.add("llama-cli", {{*c.cli_help, "", 0}});
    LlamaCppAdapter adapter;
    ASSERT_TRUE(adapter.initialize(config_).has_value());
    EXPECT_EQ(adapter.program(), c.program);
    EXPECT_EQ(adapter.binary(), tools.dir() / c.program);
    EXPECT_EQ(adapter.finish_args(), c.finish);
    if (c.completion) {
      EXPECT_EQ(tools.args("llama-completion", 1), Strings{"--version"});
      EXPECT_EQ(adapter.version(), "version: 7100 (abc)\nbuilt with cc") << "llama.cpp prints it on stderr";
    } else {
      // Run 1 was the version probe, so the request for the options is run 2.
      EXPECT_EQ(tools.args("llama-cli", 2), Strings{"--help"});
    }
  }
}

// The first reply exits with 3 and writes to both streams, yet the trimmed standard output is
// returned. The second prints nothing, which gives an empty string; only a program that cannot be
// started gives no value.
TEST(CaptureVersion, PrefersStandardOutputWhateverTheStatus) {
  StandInTools tools;
  const fs::path tool = tools.add("tool", {{"  v1.2\n", "noise", 3}, {"", "", 0}});
  EXPECT_EQ(capture_version(tool), "v1.2");
  EXPECT_EQ(capture_version(tool), "") << "an empty text counts as a version";
  EXPECT_EQ(capture_version(tools.dir() / "missing"), std::nullopt);
}

// Checks the exact message for each kind of unsuitable file, and that a refused file leaves the
// adapter without a model.
TEST_F(LlamaCpp, LoadModelChecksTheMagicBytes) {
  struct Case {
    std::string name;
    std::string contents;  // "<dir>" and "<fifo>": a directory or a FIFO instead of a file
    std::string message;
  };
  const fs::path file = tools_.dir() / "candidate.gguf";
  const std::string load_failed = "model load failed for '" + file.string() + "': ";
  // The bytes are reported in decimal: "GGML" is 71, 71, 77, 76. A file shorter than four bytes is
  // a read failure, not a wrong magic, so "GGU" and the empty file share one message. Four
  // matching bytes with nothing after them are accepted.
  const Case cases[] = {
      {"ggml", "GGMLxxxx", "unsupported configuration: file does not start with GGUF magic bytes (got [71, 71, 77, 76])"},
      {"empty", "", load_failed + "unexpected end of file while reading the first 4 bytes"},
      {"three bytes", "GGU", load_failed + "unexpected end of file while reading the first 4 bytes"},
      {"directory", "<dir>", load_failed + "Is a directory"},
      {"fifo", "<fifo>", load_failed + "not a regular file"},
      {"exactly the magic", "GGUF", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, and mkfifo fails if an entry already exists there.
    fs::remove_all(file);
    if (c.contents == "<dir>") {
      fs::create_directory(file);
    } else if (c.contents == "<fifo>") {
      // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test
      // instead of failing it.
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      tools_.temp().write(file.filename(), c.contents);
    }
    core::ModelInfo model = model_;
    model.path = file;
    // Never initialized: load_model works without a program having been found.
    LlamaCppAdapter adapter;
    const auto loaded = adapter.load_model(model);
    EXPECT_EQ(loaded ? "" : loaded.error().message(), c.message);
    EXPECT_EQ(adapter.model().has_value(), c.message.empty());
  }
}

TEST_F(LlamaCpp, RunsGenerationAndReadsTheTimingsFromStandardError) {
  // The first reply answers the version probe, the second the generation run. The timings are only
  // on standard error, while standard output holds the generated text.
  tools_.add("llama-completion", {{"version: 1\n", "", 0}, {"Say hi please. Hello!\n", kCompletionStderr, 0}});
  const LlamaCppAdapter adapter = ready();
  const auto result = adapter.run_inference("Say \"hi\"\nplease");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_DOUBLE_EQ(result->tokens_per_sec, 2876.43);
  EXPECT_DOUBLE_EQ(result->latency_ms, 0.35);
  // An estimate from the weights, not a measurement: 7,000,000,000 parameters at half a byte are
  // 3500 decimal megabytes.
  EXPECT_EQ(result->peak_memory_mb, 3500u);
  EXPECT_EQ(tools_.args("llama-completion", 2), run_args({"-no-cnv"}));
}

TEST_F(LlamaCpp, ChatClientEndsAfterOneTurnAndReportsItsSummary) {
  // Three runs are scripted: version, help, generation. Here the timings are on standard output
  // and standard error has none, the reverse of llama-completion.
  tools_.add("llama-cli", {{"version: 1\n", "", 0}, {"-st, --single-turn\n", "", 0}, {kChatStdout, "loading\n", 0}});
  // Must come before ready(), which hands the model to the adapter.
  model_.ir.param_count.reset();
  const LlamaCppAdapter adapter = ready();
  const auto result = adapter.run_inference("Say \"hi\"\nplease");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_DOUBLE_EQ(result->tokens_per_sec, 2087.9);
  // The summary has no latency, so it is derived from the rate: 1000 / 2087.9 is about 0.479 ms
  // per token.
  EXPECT_DOUBLE_EQ(result->latency_ms, 1000.0 / 2087.9);
  EXPECT_EQ(result->peak_memory_mb, 0u) << "no parameter count, no estimate";
  EXPECT_EQ(tools_.args("llama-cli", 3), run_args({"-st"}));
}

TEST_F(LlamaCpp, FailuresOfTheRun) {
  // A warning first and the loader's log, longer than a quote, before the lines saying why.
  std::string loader_log = "warning: no usable GPU found, --gpu-layers option will be ignored\n";
  // The twelve lines come to 614 bytes, which pushes the cause far from the start of the log.
  for (int key = 0; key < 12; ++key) {
    loader_log += fmt::format("llama_model_loader: - kv {:2}: general.key_{} str = v\n", key, key);
  }
  loader_log +=
      "llama_model_load: error loading model: tensor 'blk.0.attn_q.weight' data is not within the file bounds\n"
      "common_init_from_params: failed to load model '/m.gguf'\nmain: exiting\n";
  const AdapterRun run{.make = [] { return std::make_unique<LlamaCppAdapter>(); },
                       .tool = "llama-completion",
                       .before = {{}},
                       .config = config_,
                       .model = model_};
  // Blank standard error leaves nothing after the final colon and space. In the long log the quote
  // starts at the first error line, skipping the warning and the key listing, and leaves out the
  // closing "main: exiting". The last two cases exit with 0 and fail only because no generation
  // timing can be read.
  const RunCase cases[] = {
      {"non-zero with blank stderr", {"", " \n\t ", 1},
       "[InferenceFailed] inference failed: llama-completion exited non-zero: "},
      {"non-zero", {"", "\nerror: failed to load model\n", 1},
       "[InferenceFailed] inference failed: llama-completion exited non-zero: error: failed to load model"},
      {"the cause after a warning and a long log", {"", loader_log, 1},
       "[InferenceFailed] inference failed: llama-completion exited non-zero: llama_model_load: error loading model: "
       "tensor 'blk.0.attn_q.weight' data is not within the file bounds\ncommon_init_from_params: failed to load "
       "model '/m.gguf'"},
      {"zero but unparseable", {"some text\n", "no timings\n", 0},
       "[InferenceFailed] inference failed: could not parse timing output from llama-completion"},
      {"prompt line only", {"", kPerfContextLines.substr(0, kPerfContextLines.find('\n') + 1), 0},
       "[InferenceFailed] inference failed: could not parse timing output from llama-completion"},
  };
  expect_run_outcomes(run, cases);
}

TEST_F(LlamaCpp, ARunThatLostItsTimingLinesIsRepeatedAFewTimes) {
  // Released builds can exit 0 before their log thread wrote the timings.
  const std::string cut_short = "0.00.015.076 I generate: n_ctx = 512, n_batch = 2048, n_predict = 50, n_keep = 1\n";
  // Both shortened replies exit with 0, so the missing timings, not the status, cause the repeats;
  // the third attempt gets the complete output.
  tools_.add("llama-completion", {{"version: 1\n", "", 0}, {"", cut_short, 0}, {"", cut_short, 0}, {"", kCompletionStderr, 0}});
  const LlamaCppAdapter adapter = ready();
  const auto recovered = adapter.run_inference("p");
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
  EXPECT_DOUBLE_EQ(recovered->tokens_per_sec, 2876.43);
  EXPECT_EQ(tools_.runs("llama-completion"), 4);  // the version probe and three runs

  // A separate set of tools starts its run count at zero. Its last reply repeats, so every attempt
  // lacks the timings.
  StandInTools lost;
  lost.add("llama-completion", {{"version: 1\n", "", 0}, {"", cut_short, 0}});
  LlamaCppAdapter adapter_of_lost;
  ASSERT_TRUE(adapter_of_lost.initialize(config_).has_value());
  ASSERT_TRUE(adapter_of_lost.load_model(model_).has_value());
  const auto given_up = adapter_of_lost.run_inference("p");
  ASSERT_FALSE(given_up.has_value());
  EXPECT_EQ(given_up.error().message(), "inference failed: could not parse timing output from llama-completion");
  EXPECT_EQ(lost.runs("llama-completion"), 4);  // the version probe and three attempts, no more
}

TEST_F(LlamaCpp, SignalIsNamedAndAVanishedProgramGivesTheSystemError) {
  // Each pair is a script body and the message it must lead to. With nothing on standard error the
  // message ends at the signal's name, without a colon.
  const std::pair<std::string, std::string> cases[] = {
      {"echo 'dying' >&2\nkill -KILL $$", "inference failed: llama-cli was killed by SIGKILL: dying"},
      {"kill -SEGV $$", "inference failed: llama-cli was killed by SIGSEGV"},
  };
  for (const auto& [body, message] : cases) {
    // The help probe succeeds with no output, so no finishing flag is chosen. The version probe
    // does run the body and is killed, which shows that initialize succeeds without a usable
    // version.
    tools_.add_script("llama-cli", "[ \"$1\" = --help ] && exit 0\n" + body);
    const LlamaCppAdapter adapter = ready();
    EXPECT_EQ(adapter.run_inference("p").error().message(), message);
  }
  const LlamaCppAdapter adapter = ready();
  // Removed only after initialize has found it, so the failure arises when the run is started, not
  // in the lookup.
  fs::remove(tools_.dir() / "llama-cli");
  EXPECT_EQ(adapter.run_inference("p").error().message(), "inference failed: No such file or directory");
}

TEST_F(LlamaCpp, FloodingToolIsQuotedInAShortExcerpt) {
  // Writes 50 MiB of "x" on one line after "error: ". The version probe runs the same body, so
  // initialize has to cope with the flood too.
  tools_.add_script("llama-cli",
                    "[ \"$1\" = --help ] && exit 0\nprintf 'error: ' >&2\nhead -c 52428800 /dev/zero | tr '\\0' x >&2\nexit 1");
  const LlamaCppAdapter adapter = ready();
  const std::string message = adapter.run_inference("p").error().message();
  // The limit covers the whole message, prefix included. The beginning of the long line is kept
  // and an ellipsis marks the cut.
  EXPECT_LE(message.size(), 400u);
  EXPECT_TRUE(message.starts_with("inference failed: llama-cli exited non-zero: error: xxx")) << message;
  EXPECT_TRUE(message.ends_with("x\u2026")) << message;
}

}  // namespace
}  // namespace quenrith::runtime
