/*
 * Checks the helpers that turn a request's raw input into a model format, an output path and a
 * model record. The parsing and path tests run tables of inputs against exact expected text, so a
 * change of wording or of path handling shows up here. The model record is built once from a good
 * inspection and once from a failed one.
 */
#include "optimizer/model_request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "model-ir/model_ir.hpp"

namespace quenrith::optimizer {
namespace {

TEST(ParseModelFormat, AnyAsciiCaseOfTheTwoWords) {
  for (const char* word : {"gguf", "GGUF", "Gguf"}) EXPECT_EQ(parse_model_format(word), core::ModelFormat::GGUF);
  for (const char* word : {"onnx", "ONNX", "oNnX"}) EXPECT_EQ(parse_model_format(word), core::ModelFormat::ONNX);

  // The whole message is compared. It quotes the word after lower-casing, so "PyTorch" comes back
  // as 'pytorch', and the space in "gguf " is kept: the word is not trimmed.
  const std::pair<const char*, const char*> refused[] = {
      {"PyTorch", "unknown model format 'pytorch'; expected 'onnx' or 'gguf'"},
      {"gguf ", "unknown model format 'gguf '; expected 'onnx' or 'gguf'"},
      {"", "unknown model format ''; expected 'onnx' or 'gguf'"},
      // Only ASCII letters are lowered: the dotless capital I stays as it is.
      {"G\xc4\xb0GUF", "unknown model format 'g\xc4\xb0guf'; expected 'onnx' or 'gguf'"},
  };
  for (const auto& [word, message] : refused) {
    SCOPED_TRACE(word);
    const auto parsed = parse_model_format(word);
    // Fatal, so that the message is not read from a parse that succeeded.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), message);
  }
}

TEST(DeriveOutputPath, BesideTheInputUnlessGiven) {
  // Only the last extension is replaced, so b.tar.gz keeps its .tar, and a leading dot starts a
  // name, not an extension. Doubled slashes and inner "." parts collapse, while a leading "./"
  // stays. A path that ends in no file name gets "model". The byte e9 is not valid UTF-8 here and
  // becomes U+FFFD, the three bytes ef bf bd.
  const std::pair<const char*, const char*> cases[] = {
      {"/models/llama.gguf", "/models/llama-optimized.gguf"},
      {"llama.gguf", "llama-optimized.gguf"},
      {"/models/llama", "/models/llama-optimized.gguf"},
      {"models/b.tar.gz", "models/b.tar-optimized.gguf"},
      {"models/.hidden", "models/.hidden-optimized.gguf"},
      {"/llama.gguf", "/llama-optimized.gguf"},
      {"./llama.gguf", "./llama-optimized.gguf"},
      {"models//x/./llama.gguf", "models/x/llama-optimized.gguf"},
      {"models/llama.gguf/", "models/llama-optimized.gguf"},
      {"/", "model-optimized.gguf"},
      {"..", "model-optimized.gguf"},
      {"models/..", "models/model-optimized.gguf"},
      {"", "model-optimized.gguf"},
      {"models/caf\xe9.gguf", "models/caf\xef\xbf\xbd-optimized.gguf"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(derive_output_path(input, std::nullopt).string(), expected);
  }
  // A given path is taken verbatim: its space and trailing slash survive and no file name is
  // added.
  EXPECT_EQ(derive_output_path("/models/llama.gguf", std::string("/tmp/out dir/")).string(), "/tmp/out dir/");
  EXPECT_EQ(derive_output_path("/models/llama.gguf", std::string("")).string(), "");
}

TEST(ModelInfo, FiguresFromASuccessfulInspectionOnly) {
  model_ir::ModelIR inspected;
  inspected.format = core::ModelFormat::GGUF;
  inspected.param_count = 1536;
  inspected.architecture = "llama";
  inspected.context_length = 256;
  inspected.layer_count = 2;
  inspected.hidden_size = 16;
  // 4 heads against 2 KV heads, so that a mix-up of the two fields would fail below.
  inspected.attention_head_count = 4;
  inspected.attention_head_count_kv = 2;
  inspected.feed_forward_length = 48;
  inspected.kv_cache_size_mb = 0.5;
  inspected.memory_footprint_mb = 0.25;
  inspected.flops_per_token = 3072;

  // The caller's format word wins over the inspection's.
  const core::ModelInfo info = model_info("x/m.gguf", core::ModelFormat::ONNX, inspected);
  EXPECT_EQ(info.path, "x/m.gguf");
  EXPECT_EQ(info.format, core::ModelFormat::ONNX);
  EXPECT_EQ(info.ir.param_count, 1536u);
  EXPECT_EQ(info.ir.hidden_size, 16u);
  EXPECT_EQ(info.ir.attention_head_count, 4u);
  EXPECT_EQ(info.ir.attention_head_count_kv, 2u);
  EXPECT_EQ(info.ir.feed_forward_length, 48u);
  // 0.5 and 0.25 are exact in binary, so plain equality is enough for these doubles.
  EXPECT_EQ(info.ir.kv_cache_size_mb, 0.5);
  EXPECT_EQ(info.ir.memory_footprint_mb, 0.25);
  EXPECT_EQ(info.ir.flops_per_token, 3072.0);
  EXPECT_EQ(info.ir.architecture, "llama");
  EXPECT_EQ(info.ir.context_length, 256u);
  EXPECT_EQ(info.ir.layer_count, 2u);

  // The path and the format come from the arguments, so they survive a failed inspection.
  const core::ModelInfo failed =
      model_info("x/m.gguf", core::ModelFormat::GGUF, core::Result<model_ir::ModelIR>(core::fail("unreadable")));
  EXPECT_EQ(failed.path, "x/m.gguf");
  EXPECT_EQ(failed.format, core::ModelFormat::GGUF);
  // One figure that is set makes the whole expression true and fails the test.
  EXPECT_FALSE(failed.ir.param_count || failed.ir.hidden_size || failed.ir.attention_head_count ||
               failed.ir.attention_head_count_kv || failed.ir.feed_forward_length || failed.ir.kv_cache_size_mb ||
               failed.ir.memory_footprint_mb || failed.ir.flops_per_token);
}

}  // namespace
}  // namespace quenrith::optimizer
