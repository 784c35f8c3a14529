/*
 * Compares the argument list, its shell form and the Modelfile text with literal strings, so a
 * change of flag order or wording shows up here. The command tests start from one settings()
 * helper and alter the fields they are about. The cases for valid_tensor_split are kept here as
 * well.
 */
#include "optimizer/workload/run_command.hpp"

#include <gtest/gtest.h>

namespace quenrith::optimizer {
namespace {

// The five numbers all differ, so two values swapped between flags cannot pass unnoticed. Drafting
// and rpc keep their defaults, which add no flags.
RunSettings settings(std::filesystem::path model) {
  return RunSettings{.model = std::move(model),
                     .threads = 4,
                     .batch_threads = 8,
                     .context = 4096,
                     .gpu_layers = 0,
                     .knobs = {.flash_attention = true, .micro_batch = 128, .kv_cache = KvCacheType::Q8_0}};
}

TEST(RunCommand, EverySettingAsLlamaCppsFlags) {
  const auto args = llama_run_args("llama-server", settings("/m/q4_0.gguf"));
  EXPECT_EQ(args, (std::vector<std::string>{"llama-server", "-m", "/m/q4_0.gguf", "-t", "4", "-tb", "8", "-c", "4096",
                                            "-ngl", "0", "-fa", "on", "-ub", "128", "-ctk", "q8_0", "-ctv", "q8_0"}));
  EXPECT_EQ(shell_line(args), "llama-server -m /m/q4_0.gguf -t 4 -tb 8 -c 4096 -ngl 0 -fa on -ub 128 -ctk q8_0 -ctv q8_0");
}

// A path a shell would split, expand or end early runs as it is.
TEST(RunCommand, ThePathIsQuotedForTheShell) {
  struct Case {
    const char* path;
    const char* quoted;
  };
  // Inside single quotes a shell leaves spaces, $(...), ; and backticks alone. A single quote
  // cannot stand there, so it closes the quoting, adds the quote within double quotes and opens it
  // again.
  const Case cases[] = {
      {"/m/my model.gguf", "'/m/my model.gguf'"},
      {"/m/it's.gguf", "'/m/it'\"'\"'s.gguf'"},
      {"/m/$(rm -rf ~).gguf", "'/m/$(rm -rf ~).gguf'"},
      {"/m/a;b`c`.gguf", "'/m/a;b`c`.gguf'"},
  };
  for (const Case& c : cases) {
    const std::string line = shell_line(llama_run_args("llama-cli", settings(c.path)));
    // -t is the flag right after the model, so cutting at " -t " leaves the program, -m and the
    // quoted path; a path added to the cases must not contain that text itself.
    EXPECT_EQ(line.substr(0, line.find(" -t ")), std::string("llama-cli -m ") + c.quoted) << c.path;
  }
  // An empty argument has to stay visible as '', or the shell would drop it and shift those behind
  // it.
  EXPECT_EQ(shell_line({"x", ""}), "x ''");
}

TEST(RunCommand, TheModelfileParameters) {
  EXPECT_EQ(modelfile_parameters(settings("/m/q4_0.gguf")),
            "PARAMETER num_thread 4\nPARAMETER num_gpu 0\nPARAMETER num_ctx 4096\nPARAMETER num_batch 128\n"
            "# server settings: OLLAMA_FLASH_ATTENTION=1 OLLAMA_KV_CACHE_TYPE=q8_0\n");
  RunSettings automatic = settings("/m/q4_0.gguf");
  // Default knobs leave flash attention absent, so its variable is left out of the comment, while
  // the cache type is named even at its default, f16.
  automatic.knobs = {};
  const std::string text = modelfile_parameters(automatic);
  EXPECT_EQ(text.substr(text.rfind('#')), "# server settings: OLLAMA_KV_CACHE_TYPE=f16\n");
}

// Across servers both command lines name them and the placement; the Modelfile says Ollama
// cannot take it.
TEST(RunCommand, AModelSplitAcrossServers) {
  RunSettings s = settings("/m/q4_0.gguf");
  s.rpc = "10.0.0.2:50052";
  // Set to the same 20 as the placement below, since the flags take the layer count from this
  // field.
  s.gpu_layers = 20;
  s.knobs.placement = LayerPlacement{.gpu_layers = 20, .tensor_split = "12"};
  EXPECT_TRUE(shell_line(llama_run_args("llama-cli", s)).ends_with(" -ngl 20 -fa on -ub 128 -ctk q8_0 -ctv q8_0 --rpc "
                                                                  "10.0.0.2:50052 --tensor-split 12"));
  EXPECT_TRUE(modelfile_parameters(s).ends_with(
      "# Ollama cannot split a model across machines; llama-server and llama-cli take it as: --rpc 10.0.0.2:50052 "
      "-ngl 20 --tensor-split 12\n"))
      << modelfile_parameters(s);
  // Servers without a placement are valid: --rpc then ends the line and llama.cpp splits the
  // layers by its own default.
  s.knobs.placement.reset();
  EXPECT_TRUE(shell_line(llama_run_args("llama-server", s)).ends_with(" --rpc 10.0.0.2:50052"));
}

TEST(LayerPlacement, TensorSplitsThatMayBeReadBack) {
  struct Case {
    const char* text;
    bool valid;
  };
  // A share of 0 passes while another is above 0. "1," and ",1" fail on an empty entry; the dot,
  // the minus and the space fail as non-digits. The long lists have 16 and 17 entries, and the
  // last case has 13 digits, so each limit is tested one step beyond.
  const Case cases[] = {{"1", true},   {"12,8", true},   {"0,3,0", true}, {"", false},     {"0,0", false},
                        {"1,", false}, {",1", false},    {"1.5", false},  {"-1,2", false}, {"1 ,2", false},
                        {"1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1", true}, {"1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1", false},
                        {"1234567890123", false}};
  for (const Case& c : cases) EXPECT_EQ(valid_tensor_split(c.text), c.valid) << c.text;
}

// Drafting goes on both command lines; the Modelfile says Ollama cannot take it.
TEST(RunCommand, DraftingInTheCommandLinesAndNamedInTheModelfile) {
  struct Case {
    runtime::Drafting drafting;
    const char* flags;
  };
  // The n-min flag of the first case is not among its fields; drafting_args adds it. The draft
  // path of the second has a space, to show that drafting flags are quoted as well.
  const Case cases[] = {
      {{.kind = runtime::DraftKind::Ngram, .draft_max = 64},
       " --spec-type ngram-mod --spec-ngram-mod-n-max 64 --spec-ngram-mod-n-min 48"},
      {{.kind = runtime::DraftKind::Model, .draft_max = 8, .draft_model = "/m/my draft.gguf"},
       " --spec-type draft-simple --model-draft '/m/my draft.gguf' --spec-draft-n-max 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    RunSettings s = settings("/m/q4_0.gguf");
    // Both texts are taken before drafting is set, to prove that drafting only appends and leaves
    // what precedes it unchanged.
    const std::string plain = shell_line(llama_run_args("llama-server", s));
    const std::string plain_modelfile = modelfile_parameters(s);
    s.drafting = c.drafting;
    EXPECT_EQ(shell_line(llama_run_args("llama-server", s)), plain + c.flags);
    EXPECT_EQ(shell_line(llama_run_args("llama-cli", s)),
              shell_line(llama_run_args("llama-cli", settings("/m/q4_0.gguf"))) + c.flags);
    // The flags begin with a space, so the sentence before them ends at the colon.
    EXPECT_EQ(modelfile_parameters(s),
              plain_modelfile + "# Ollama cannot express speculative decoding (" +
                  std::string(runtime::to_text(c.drafting.kind)) + "); llama-server and llama-cli take it as:" +
                  c.flags + "\n");
  }
}

}  // namespace
}  // namespace quenrith::optimizer
