/*
 * Pins kv_cache_size to sizes worked out by hand, from a plain model with every layer full to
 * models that mix full and sliding-window layers. Two base shapes are copied and altered by
 * `with`, so a row shows just what sets it apart. Cell and layer counts are literals, while bytes
 * go through `cache`, a product kept apart from the function under test. A second test feeds
 * shapes that lack a needed figure and wants no size at all.
 */
#include "core/kv_cache.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace quenrith::core {
namespace {

// Llama 3.1 8B's attention: 32 blocks of 32 heads over a width of 4096, 8 KV heads.
ModelIR llama_8b() {
  // No key or value width is set, so both fall back to 4096 / 32 = 128, unless a row stores its
  // own.
  ModelIR ir;
  ir.architecture = "llama";
  ir.layer_count = 32;
  ir.hidden_size = 4096;
  ir.attention_head_count = 32;
  ir.attention_head_count_kv = 8;
  return ir;
}

// Gemma 3 1B's: 26 blocks, 4 heads of keys and values 256 wide over a width of 1152 (not 1152 / 4),
// one KV head, a window of 512.
ModelIR gemma3_1b() {
  // The stored 256 differs from 1152 / 4 = 288, so a size taken from the embedding length would
  // show as wrong bytes. No period is stored, which leaves the architecture's 6 in force.
  ModelIR ir;
  ir.architecture = "gemma3";
  ir.layer_count = 26;
  ir.hidden_size = 1152;
  ir.attention_head_count = 4;
  ir.attention_head_count_kv = 1;
  ir.attention_key_length = 256;
  ir.attention_value_length = 256;
  ir.sliding_window = 512;
  return ir;
}

// Takes the shape by value and returns the changed copy, so an altered model can be built inside a
// table's initialiser and no row sees another's change.
ModelIR with(ModelIR ir, const std::function<void(ModelIR&)>& change) {
  change(ir);
  return ir;
}

// One row: the arguments of kv_cache_size and the result they must give. Fields a row leaves out
// of `expected` keep their default of 0, so a row without window figures also asserts that no
// windowed cache is counted.
struct Case {
  std::string name;
  ModelIR ir;
  std::uint32_t context;
  double element_bytes;
  std::uint32_t micro_batch;
  KvCacheSize expected;
};

// Bytes of `layers` × `cells` cells of `kv_heads` heads of keys `k` and values `v` wide.
double cache(double layers, double cells, double kv_heads, double k, double v, double element_bytes = 2.0) {
  // For the 8B shape at 4096 cells: 32 × 4096 × 8 × (128 + 128) × 2 = 536,870,912 bytes, or 512
  // MiB.
  return layers * cells * kv_heads * (k + v) * element_bytes;
}

// Windowed cells are window plus micro-batch, rounded up to 256 and capped at the full cells: 1000
// + 512 = 1512 gives 1536, 512 + 2048 gives 2560, and 4096 + 512 under a context of 1000 is held
// to 1024. A last incomplete period has windowed layers alone: 26 layers at a period of 4 are full
// at 3, 7, 11, 15, 19 and 23, so 6 full and 20 windowed.
TEST(KvCacheSize, AsLlamaCppAllocatesIt) {
  constexpr double kF16 = kF16CacheElementBytes;
  constexpr std::uint32_t kUbatch = kDefaultMicroBatch;
  // Gemma 3: of each 6 layers the first 5 are windowed, so layers 5, 11, 17 and 23 of 26 are full.
  const Case cases[] = {
      {"llama with grouped KV heads", llama_8b(), 4096, kF16, kUbatch,
       {.full_bytes = cache(32, 4096, 8, 128, 128), .full_cells = 4096, .full_layers = 32}},
      {"a context padded up to 256 cells", llama_8b(), 4000, kF16, kUbatch,
       {.full_bytes = cache(32, 4096, 8, 128, 128), .full_cells = 4096, .full_layers = 32}},
      {"one token of context takes 256 cells", llama_8b(), 1, kF16, kUbatch,
       {.full_bytes = cache(32, 256, 8, 128, 128), .full_cells = 256, .full_layers = 32}},
      {"no grouping: as many KV heads as heads",
       with(llama_8b(), [](ModelIR& m) { m.attention_head_count_kv.reset(); }), 4096, kF16, kUbatch,
       {.full_bytes = cache(32, 4096, 32, 128, 128), .full_cells = 4096, .full_layers = 32}},
      {"stored key and value widths win over width over heads",
       with(llama_8b(),
            [](ModelIR& m) {
              m.attention_key_length = 192;
              m.attention_value_length = 64;
            }),
       4096, kF16, kUbatch, {.full_bytes = cache(32, 4096, 8, 192, 64), .full_cells = 4096, .full_layers = 32}},
      {"a stored key width alone: values stay width over heads",
       with(llama_8b(), [](ModelIR& m) { m.attention_key_length = 256; }), 4096, kF16, kUbatch,
       {.full_bytes = cache(32, 4096, 8, 256, 128), .full_cells = 4096, .full_layers = 32}},
      {"width over heads is rounded down",
       with(llama_8b(), [](ModelIR& m) { m.hidden_size = 4100; }), 4096, kF16, kUbatch,
       {.full_bytes = cache(32, 4096, 8, 128, 128), .full_cells = 4096, .full_layers = 32}},
      {"Q8_0 cells: 34 bytes per 32 elements", llama_8b(), 4096, kQ8_0CacheElementBytes, kUbatch,
       {.full_bytes = cache(32, 4096, 8, 128, 128, 34.0 / 32), .full_cells = 4096, .full_layers = 32}},
      {"a window on an architecture without windowed layers changes nothing",
       with(llama_8b(), [](ModelIR& m) { m.sliding_window = 512; }), 4096, kF16, kUbatch,
       {.full_bytes = cache(32, 4096, 8, 128, 128), .full_cells = 4096, .full_layers = 32}},
      {"gemma3 at 32768: the window and a micro-batch in the windowed layers", gemma3_1b(), 32768, kF16, kUbatch,
       {.full_bytes = cache(4, 32768, 1, 256, 256),
        .window_bytes = cache(22, 1024, 1, 256, 256),
        .full_cells = 32768,
        .window_cells = 1024,
        .full_layers = 4,
        .window_layers = 22}},
      {"gemma3 at 4096", gemma3_1b(), 4096, kF16, kUbatch,
       {.full_bytes = cache(4, 4096, 1, 256, 256),
        .window_bytes = cache(22, 1024, 1, 256, 256),
        .full_cells = 4096,
        .window_cells = 1024,
        .full_layers = 4,
        .window_layers = 22}},
      {"gemma3: window and micro-batch padded to 256",
       with(gemma3_1b(), [](ModelIR& m) { m.sliding_window = 1000; }), 32768, kF16, kUbatch,
       {.full_bytes = cache(4, 32768, 1, 256, 256),
        .window_bytes = cache(22, 1536, 1, 256, 256),
        .full_cells = 32768,
        .window_cells = 1536,
        .full_layers = 4,
        .window_layers = 22}},
      {"gemma3: a larger micro-batch widens the windowed cache", gemma3_1b(), 32768, kF16, 2048,
       {.full_bytes = cache(4, 32768, 1, 256, 256),
        .window_bytes = cache(22, 2560, 1, 256, 256),
        .full_cells = 32768,
        .window_cells = 2560,
        .full_layers = 4,
        .window_layers = 22}},
      {"gemma3: a context within the window leaves both caches the context's",
       with(gemma3_1b(), [](ModelIR& m) { m.sliding_window = 4096; }), 1000, kF16, kUbatch,
       {.full_bytes = cache(4, 1024, 1, 256, 256),
        .window_bytes = cache(22, 1024, 1, 256, 256),
        .full_cells = 1024,
        .window_cells = 1024,
        .full_layers = 4,
        .window_layers = 22}},
      {"gemma3 without a window: every layer full",
       with(gemma3_1b(), [](ModelIR& m) { m.sliding_window.reset(); }), 4096, kF16, kUbatch,
       {.full_bytes = cache(26, 4096, 1, 256, 256), .full_cells = 4096, .full_layers = 26}},
      {"gemma3 with a window of 0: every layer full",
       with(gemma3_1b(), [](ModelIR& m) { m.sliding_window = 0; }), 4096, kF16, kUbatch,
       {.full_bytes = cache(26, 4096, 1, 256, 256), .full_cells = 4096, .full_layers = 26}},
      {"a stored period replaces the architecture's: 3 of each 4 windowed",
       with(gemma3_1b(), [](ModelIR& m) { m.sliding_window_pattern = 4; }), 4096, kF16, kUbatch,
       {.full_bytes = cache(6, 4096, 1, 256, 256),
        .window_bytes = cache(20, 1024, 1, 256, 256),
        .full_cells = 4096,
        .window_cells = 1024,
        .full_layers = 6,
        .window_layers = 20}},
      {"a stored period of 0 windows every layer",
       with(gemma3_1b(), [](ModelIR& m) { m.sliding_window_pattern = 0; }), 4096, kF16, kUbatch,
       {.window_bytes = cache(26, 1024, 1, 256, 256), .full_cells = 4096, .window_cells = 1024, .window_layers = 26}},
      {"gemma2: every other layer windowed, 4096 tokens when the file gives no window",
       with(gemma3_1b(),
            [](ModelIR& m) {
              // The window has to be cleared, or the base shape's 512 would be used instead of the
              // default. That default gives 4096 + 512 = 4608 cells, and a period of 2 splits the
              // 26 layers into 13 and 13.
              m.architecture = "gemma2";
              m.sliding_window.reset();
            }),
       32768, kF16, kUbatch,
       {.full_bytes = cache(13, 32768, 1, 256, 256),
        .window_bytes = cache(13, 4608, 1, 256, 256),
        .full_cells = 32768,
        .window_cells = 4608,
        .full_layers = 13,
        .window_layers = 13}},
      {"llama4: chunks of 8192 when the file gives none, 3 of each 4 layers",
       with(llama_8b(), [](ModelIR& m) { m.architecture = "llama4"; }), 32768, kF16, kUbatch,
       {.full_bytes = cache(8, 32768, 8, 128, 128),
        .window_bytes = cache(24, 8704, 8, 128, 128),
        .full_cells = 32768,
        .window_cells = 8704,
        .full_layers = 8,
        .window_layers = 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = kv_cache_size(c.ir, c.context, c.element_bytes, c.micro_batch);
    // Fatal, because the lines below dereference the result; an empty one ends the test here and
    // the remaining rows do not run.
    ASSERT_TRUE(size.has_value());
    // Compared within a few units in the last place, so the order in which the factors are
    // multiplied does not matter.
    EXPECT_DOUBLE_EQ(size->full_bytes, c.expected.full_bytes);
    EXPECT_DOUBLE_EQ(size->window_bytes, c.expected.window_bytes);
    EXPECT_DOUBLE_EQ(size->bytes(), c.expected.full_bytes + c.expected.window_bytes);
    // Bytes are a product, so a wrong cell count could be hidden by a wrong layer count; checking
    // the factors on their own rules that out.
    EXPECT_EQ(size->full_cells, c.expected.full_cells);
    EXPECT_EQ(size->window_cells, c.expected.window_cells);
    EXPECT_EQ(size->full_layers, c.expected.full_layers);
    EXPECT_EQ(size->window_layers, c.expected.window_layers);
  }
}

// Each row starts from the 8B shape and spoils something the size depends on. The answer must be
// an absent value, not a size of zero.
TEST(KvCacheSize, UnknownWithoutTheShape) {
  const struct {
    const char* name;
    ModelIR ir;
  } cases[] = {
      {"no block count", with(llama_8b(), [](ModelIR& m) { m.layer_count.reset(); })},
      {"an ONNX model's layer count counts nodes", with(llama_8b(), [](ModelIR& m) { m.format = ModelFormat::ONNX; })},
      {"no heads", with(llama_8b(), [](ModelIR& m) { m.attention_head_count.reset(); })},
      {"zero heads", with(llama_8b(), [](ModelIR& m) { m.attention_head_count = 0; })},
      {"no width and no stored widths", with(llama_8b(), [](ModelIR& m) { m.hidden_size.reset(); })},
      {"no width and only the key's stored",
       with(llama_8b(),
            [](ModelIR& m) {
              // The key width alone is not enough: the value width would still have to come from
              // the embedding length, which is gone.
              m.hidden_size.reset();
              m.attention_key_length = 128;
            })},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(kv_cache_size(c.ir, 4096, kF16CacheElementBytes, kDefaultMicroBatch).has_value()) << c.name;
  }
  // Both widths stored: the embedding length is not needed.
  const ModelIR stored = with(gemma3_1b(), [](ModelIR& m) { m.hidden_size.reset(); });
  EXPECT_TRUE(kv_cache_size(stored, 4096, kF16CacheElementBytes, kDefaultMicroBatch).has_value());
}

}  // namespace
}  // namespace quenrith::core
