#include "optimizer/workload/bench_calls.hpp"

#include <gtest/gtest.h>

namespace quenrith::optimizer {
namespace {

// Wraps the value in a list so that a missing flag gives an empty one, which equals no expected
// value. Comparing i + 1 with the size, rather than i with size - 1, skips a flag in last place
// and also holds for an empty argument list, where the unsigned subtraction would wrap.
std::vector<std::string> arg_after(const BenchCall& call, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < call.args.size(); ++i) {
    if (call.args[i] == flag) return {call.args[i + 1]};
  }
  return {};
}

// Configurations differing only in threads share a call; any other difference makes its own,
// so llama-bench times no combination that was not asked for.
TEST(BenchCalls, OneCallPerSettingBesidesTheThreads) {
  const LlamaKnobs defaults;
  const LlamaKnobs flash{.flash_attention = true};
  const LlamaKnobs small_batch{.flash_attention = false, .micro_batch = 128, .kv_cache = KvCacheType::Q8_0};
  // Indices 0, 1, 3 and 5 share the default knobs, 2 turns flash attention on and 4 changes all
  // three knobs, so three calls are due. Index 5 repeats index 0.
  const std::vector<BenchConfig> configs{
      {4, 0, defaults}, {1, 0, defaults}, {4, 0, flash}, {2, 0, defaults}, {2, 0, small_batch}, {4, 0, defaults}};
  const Workload workload{1024, 16, 512};
  const auto calls = bench_calls("/models/a b.gguf", configs, workload, 3);
  ASSERT_EQ(calls.size(), 3u);
  std::vector<std::size_t> covered;
  for (const BenchCall& call : calls) {
    covered.insert(covered.end(), call.configs.begin(), call.configs.end());
    EXPECT_EQ(arg_after(call, "-m"), std::vector<std::string>{"/models/a b.gguf"});
    EXPECT_EQ(arg_after(call, "-p"), std::vector<std::string>{"1024"});
    EXPECT_EQ(arg_after(call, "-n"), std::vector<std::string>{"16"});
    EXPECT_EQ(arg_after(call, "-d"), std::vector<std::string>{"512"});
    EXPECT_EQ(arg_after(call, "-r"), std::vector<std::string>{"3"});
    EXPECT_EQ(arg_after(call, "-o"), std::vector<std::string>{"json"});
    // These settings form no full product, so each call must hold a single set of knobs and GPU
    // layers; comparing every member with the first shows that.
    const BenchConfig& first = configs[call.configs.front()];
    for (std::size_t i : call.configs) {
      EXPECT_EQ(configs[i].knobs, first.knobs);
      EXPECT_EQ(configs[i].gpu_layers, first.gpu_layers);
    }
    if (first.knobs == defaults) {
      // The threads come in as 4, 1, 2, 4 and are expected sorted, with the repeated 4 listed
      // once.
      EXPECT_EQ(arg_after(call, "-t"), std::vector<std::string>{"1,2,4"});
      EXPECT_EQ(arg_after(call, "-fa"), std::vector<std::string>{"auto"});
    } else if (first.knobs == flash) {
      EXPECT_EQ(arg_after(call, "-t"), std::vector<std::string>{"4"});
      EXPECT_EQ(arg_after(call, "-fa"), std::vector<std::string>{"on"});
    } else {
      EXPECT_EQ(arg_after(call, "-fa"), std::vector<std::string>{"off"});
      EXPECT_EQ(arg_after(call, "-ub"), std::vector<std::string>{"128"});
      EXPECT_EQ(arg_after(call, "-ctk"), std::vector<std::string>{"q8_0"});
      EXPECT_EQ(arg_after(call, "-ctv"), std::vector<std::string>{"q8_0"});
    }
  }
  // Sorting makes the check independent of the order of the calls. An index left out or covered
  // twice fails it, and both copies of the repeated configuration, 0 and 5, must be there.
  std::sort(covered.begin(), covered.end());
  EXPECT_EQ(covered, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

// A name that is not UTF-8 reaches llama-bench as its bytes: a replacement character would name
// another file.
TEST(BenchCalls, TheFileIsPassedAsItsBytes) {
  // A hex escape takes in every hex digit that follows it; the space after \xe9 and the full stop
  // after \xff end the two escapes.
  const std::string name = "/models/caf\xe9 \xff.gguf";
  const auto calls = bench_calls(name, {{2, 0, {}}}, Workload{64, 8, 0}, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(arg_after(calls[0], "-m"), std::vector<std::string>{name});
}

// A whole product of threads, flash attention and micro-batches is one process with every list.
TEST(BenchCalls, AWholeProductIsOneCall) {
  std::vector<BenchConfig> configs;
  // Gives 2 x 2 x 2 = 8 configurations. Micro-batches and threads are added from high to low, so
  // the rising lists expected below cannot come from the input order.
  for (const std::uint32_t ub : {512U, 128U}) {
    for (const std::optional<bool> fa : {std::optional<bool>(), std::optional<bool>(false)}) {
      for (const std::uint32_t t : {2U, 1U}) configs.push_back({t, 0, LlamaKnobs{.flash_attention = fa, .micro_batch = ub}});
    }
  }
  const auto calls = bench_calls("m.gguf", configs, Workload{1024, 16, 0}, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(arg_after(calls[0], "-t"), std::vector<std::string>{"1,2"});
  EXPECT_EQ(arg_after(calls[0], "-fa"), std::vector<std::string>{"auto,off"});
  EXPECT_EQ(arg_after(calls[0], "-ub"), std::vector<std::string>{"128,512"});
  EXPECT_EQ(calls[0].configs.size(), configs.size());

  // One combination short of the product: the product would time it, so the calls split by setting.
  configs.pop_back();
  // The entry removed has 1 thread, flash attention off and micro-batch 128. The seven left fall
  // into four pairs of flash attention and micro-batch, covering 2 + 2 + 2 + 1 configurations.
  const auto split = bench_calls("m.gguf", configs, Workload{1024, 16, 0}, 1);
  ASSERT_EQ(split.size(), 4u);
  std::size_t covered = 0;
  for (const BenchCall& call : split) {
    covered += call.configs.size();
    // A comma would mean several values in one call, which would again time their product.
    EXPECT_EQ(arg_after(call, "-fa")[0].find(','), std::string::npos);
    EXPECT_EQ(arg_after(call, "-ub")[0].find(','), std::string::npos);
  }
  EXPECT_EQ(covered, configs.size());
}

// Builds one result row. The default depth and micro-batch and the f16 cache types are those of a
// plain configuration at depth 0, so a row names only what sets it apart.
runtime::LlamaBenchTest test(std::uint64_t prompt, std::uint64_t gen, std::uint32_t threads, double rate,
                             std::uint64_t depth = 0, std::uint32_t ubatch = 512) {
  runtime::LlamaBenchTest t;
  t.n_prompt = prompt;
  t.n_gen = gen;
  t.n_depth = depth;
  t.n_threads = threads;
  t.n_ubatch = ubatch;
  t.type_k = t.type_v = "f16";
  t.tokens_per_sec = rate;
  return t;
}

TEST(BenchCalls, EachConfigurationFindsItsOwnTests) {
  const Workload workload{64, 8, 0};
  // A configuration's figures come from two rows: one with only prompt tokens and one with only
  // generated tokens.
  const std::vector<runtime::LlamaBenchTest> tests{
      test(64, 0, 1, 100.0), test(0, 8, 1, 10.0), test(64, 0, 2, 180.0), test(0, 8, 2, 17.0),
      // Another depth, another micro-batch and another prompt length are other configurations' tests.
      test(0, 8, 4, 30.0, 512), test(64, 0, 4, 300.0, 0, 128), test(32, 0, 4, 250.0)};
  const auto two = figures_of(BenchConfig{2, 0, {}}, workload, tests);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->prompt->tokens_per_sec, 180.0);
  EXPECT_EQ(two->generation.tokens_per_sec, 17.0);
  // Three rows have 4 threads, but each differs from the request in one setting, so the answer is
  // nothing rather than the nearest row.
  EXPECT_EQ(figures_of(BenchConfig{4, 0, {}}, workload, tests), std::nullopt);
  // Flash attention on is not the run "auto" made.
  EXPECT_EQ(figures_of(BenchConfig{1, 0, LlamaKnobs{.flash_attention = true}}, workload, tests), std::nullopt);
  // Without a prompt, the generation test alone.
  const auto decode_only = figures_of(BenchConfig{1, 0, {}}, Workload{0, 8, 0}, tests);
  ASSERT_TRUE(decode_only.has_value());
  EXPECT_FALSE(decode_only->prompt.has_value());
  EXPECT_EQ(decode_only->generation.tokens_per_sec, 10.0);
}

// Across servers every call names them; each placement is a call of its own, its shares with
// llama-bench's '/' (its ',' would make two settings of one).
TEST(BenchCalls, ServersOnEveryCallAndAPlacementApart) {
  LlamaKnobs placed;
  placed.placement = LayerPlacement{.gpu_layers = 20, .tensor_split = "12,8"};
  const std::vector<BenchConfig> configs{{4, 33, {}, "10.0.0.2:50052,10.0.0.3:50052"},
                                         {4, 33, placed, "10.0.0.2:50052,10.0.0.3:50052"},
                                         {2, 33, {}, "10.0.0.2:50052,10.0.0.3:50052"}};
  const auto calls = bench_calls("/m/q4_0.gguf", configs, Workload{64, 8, 0}, 3);
  ASSERT_EQ(calls.size(), 2u);
  for (const BenchCall& call : calls) {
    EXPECT_EQ(arg_after(call, "--rpc"), std::vector<std::string>{"10.0.0.2:50052,10.0.0.3:50052"});
    const bool is_placed = call.configs == std::vector<std::size_t>{1};
    EXPECT_EQ(arg_after(call, "-ngl"), std::vector<std::string>{is_placed ? "20" : "33"});
    EXPECT_EQ(arg_after(call, "-ts"), is_placed ? std::vector<std::string>{"12/8"} : std::vector<std::string>{});
    if (!is_placed) {
      EXPECT_EQ(arg_after(call, "-t"), std::vector<std::string>{"2,4"});
    }
  }
  // A placed configuration finds the tests of its own -ngl.
  runtime::LlamaBenchTest t = test(0, 8, 4, 30.0);
  t.n_gpu_layers = 20;
  EXPECT_TRUE(figures_of(configs[1], Workload{0, 8, 0}, {t}).has_value());
  EXPECT_FALSE(figures_of(configs[0], Workload{0, 8, 0}, {t}).has_value());
  // Without servers, no --rpc.
  EXPECT_TRUE(arg_after(bench_calls("/m/q4_0.gguf", {{4, 0, {}}}, Workload{64, 8, 0}, 3).front(), "--rpc").empty());
}

}  // namespace
}  // namespace quenrith::optimizer
