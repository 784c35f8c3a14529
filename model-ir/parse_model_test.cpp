/*
 * Checks how an extension is read, which reader a path or format reaches, and the figures derived
 * from a parameter count. The extension and unknown-extension cases need only names, while the
 * reader cases write small files into a temporary directory. Refusals are compared by their whole
 * chained text, so a change of wording in the readers shows up here too.
 */
#include "model-ir/model_ir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "model-ir/gguf_reader.hpp"
#include "tests/kit/gguf_bytes.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::model_ir {
namespace {

TEST(LowercaseExtension, FollowsTheFinalNameOnly) {
  // "dir.d/model" gives "" because the directory is dropped before the dot is sought, "model."
  // because nothing follows its dot, and the "\xff" name because that byte is not valid UTF-8.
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

// The refusal rests on the name alone, so none of these paths has to exist.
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

TEST(ParseModelAs, TheFormatPicksTheReaderAndAGgufFileIsNoOnnxModel) {
  const testing::TempDir dir;
  const auto write = [&](const char* name, const std::string& bytes) {
    const auto path = dir.path() / name;
    // The temporary stream closes at the end of this statement, so the bytes are on file before a
    // reader opens the path. Binary mode and the explicit length keep zero bytes and line ends as
    // given.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  const std::string gguf =
      testing::GgufBytes().header(1).kv("llama.block_count", GgufValueType::Uint32, 7).bytes;
  const auto named_otherwise = write("model.bin", gguf);
  // parse_model would refuse ".bin"; naming the format skips the extension altogether.
  const auto as_gguf = parse_model_as(named_otherwise, core::ModelFormat::GGUF, core::kCurrentEdition);
  ASSERT_TRUE(as_gguf) << as_gguf.error().chain_text();
  EXPECT_EQ(as_gguf->layer_count, 7u);

  // The two ONNX rows fail on their content, whatever the name. The two GGUF rows go straight to
  // the GGUF reader and show its own messages; 80 and 75 are the codes of 'P' and 'K'.
  const struct {
    std::filesystem::path path;
    core::ModelFormat format;
    std::string message;
  } refused[] = {
      {named_otherwise, core::ModelFormat::ONNX,
       named_otherwise.string() + " is a GGUF file (it begins with 'GGUF'), not ONNX"},
      {write("model.onnx", gguf), core::ModelFormat::ONNX,
       (dir.path() / "model.onnx").string() + " is a GGUF file (it begins with 'GGUF'), not ONNX"},
      {write("empty.onnx", ""), core::ModelFormat::GGUF,
       "read GGUF magic: unexpected end of file: 4 bytes needed, 0 left"},
      {write("zip.gguf", "PK\x03\x04 and more"), core::ModelFormat::GGUF, "not a GGUF file (bad magic: [80, 75, 3, 4])"},
  };
  for (const auto& c : refused) {
    const auto result = parse_model_as(c.path, c.format, core::kCurrentEdition);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().chain_text(), c.message);
  }
  // An empty file is an empty ONNX model, as analyze_model reads it.
  EXPECT_TRUE(parse_model_as(dir.path() / "empty.onnx", core::ModelFormat::ONNX, core::kCurrentEdition));
}

// 14,000,000,000 bytes over 1,048,576 is exactly 13351.4404296875, which a double holds without
// rounding, so plain equality works.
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
