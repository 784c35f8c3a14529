#include "model-ir/model_ir.hpp"

#include <gtest/gtest.h>

namespace quenrith::model_ir {
namespace {

TEST(LowercaseExtension, FollowsTheFinalNameOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"model.gguf", "gguf"},     {"model.GGUF", "gguf"},   {"model.Gguf", "gguf"},
      {"model.tar.gguf", "gguf"}, {"model", ""},            {".gguf", ""},
      {"dir.d/model", ""},        {"model.Bin", "bin"},     {"model.", ""},
      {"/a/b/.x.onnx", "onnx"},   {"model.\xff", ""},
  };
  for (const auto& [path, extension] : cases) {
    EXPECT_EQ(lowercase_extension(path), extension) << path;
  }
}

TEST(ParseModel, UnknownExtensionNamesItInLowerCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"model", "unrecognised model file extension '.'; expected '.gguf' or '.onnx'"},
      {".gguf", "unrecognised model file extension '.'; expected '.gguf' or '.onnx'"},
      {"model.bin", "unrecognised model file extension '.bin'; expected '.gguf' or '.onnx'"},
      {"model.Bin", "unrecognised model file extension '.bin'; expected '.gguf' or '.onnx'"},
  };
  for (const auto& [path, message] : cases) {
    auto result = parse_model(path, core::kCurrentEdition);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().chain_text(), message);
  }
}

TEST(DeriveParameterFigures, TwoPerParameter) {
  ModelIR model;
  model.param_count = 7'000'000'000;
  derive_parameter_figures(model);
  EXPECT_EQ(model.flops_per_token, 14'000'000'000.0);
  EXPECT_EQ(model.memory_footprint_mb, 13351.4404296875);

  ModelIR without;
  derive_parameter_figures(without);
  EXPECT_FALSE(without.flops_per_token);
  EXPECT_FALSE(without.memory_footprint_mb);
}

}  // namespace
}  // namespace quenrith::model_ir
