/*
 * Checks the draft decision and the file reading, first apart and then together. The decision is
 * tested on records built in memory, each a copy of one base vocabulary with a small change; the
 * reading is tested on GGUF bytes assembled by GgufBytes and written to a temporary directory. The
 * last test runs both on real vocabulary files. Expected messages are spelled out in full or in
 * part, so rewording an error in the reader or the check breaks tests here.
 */
#include "model-ir/gguf_vocabulary.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/kit/gguf_bytes.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::model_ir {
namespace {

using testing::GgufBytes;
using Type = GgufValueType;

// Gives every id its own text ("t0", "t1", ...), so an error that names a token also shows which
// position was compared.
std::vector<std::string> numbered_tokens(std::size_t count) {
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < count; ++i) tokens.push_back("t" + std::to_string(i));
  return tokens;
}

// The flags differ on purpose: a changed beginning id must be noticed, a changed end id must not.
// The 300 tokens leave room to drop 129 and still share ids above 5.
GgufVocabulary llama_vocabulary() {
  return {.tokenizer = "llama", .add_bos = true, .add_eos = false, .bos = 1, .eos = 2, .tokens = numbered_tokens(300)};
}

// `change` is a plain function pointer, so a case's lambda cannot capture anything.
struct DraftCase {
  const char* name;
  void (*change)(GgufVocabulary&);
  const char* error;  // empty: the draft is accepted
};

TEST(DraftVocabulary, TheDraftMustAgreeWhereLlamaCppComparesAndMayDifferElsewhere) {
  // The size and id cases sit on both sides of their limits: 428 tokens are 128 apart and pass,
  // 171 are 129 apart and fail; id 4 is not compared, id 5 is the first that is, and 299 the last
  // both lists hold.
  const DraftCase cases[] = {
      {"the same", [](GgufVocabulary&) {}, ""},
      {"another tokenizer", [](GgufVocabulary& v) { v.tokenizer = "gpt2"; },
       "the model's tokenizer is 'llama' and the draft's 'gpt2'"},
      {"adds no beginning token", [](GgufVocabulary& v) { v.add_bos = false; },
       "the model adds a beginning-of-text token and the draft does not"},
      {"another beginning token", [](GgufVocabulary& v) { v.bos = 7; },
       "the beginning-of-text token is 1 in the model and 7 in the draft"},
      {"flag unstored, another beginning token", [](GgufVocabulary& v) { v.add_bos.reset(), v.bos = 7; },
       "the beginning-of-text token is 1 in the model and 7 in the draft"},
      // Neither adds an end-of-text token: its id does not matter.
      {"another end token, never added", [](GgufVocabulary& v) { v.eos = 9; }, ""},
      {"128 more tokens", [](GgufVocabulary& v) { v.tokens.resize(300 + 128, "extra"); }, ""},
      {"129 fewer tokens", [](GgufVocabulary& v) { v.tokens.resize(300 - 129); },
       "the model has 300 tokens and the draft 171: more than 128 apart"},
      {"another control token below 5", [](GgufVocabulary& v) { v.tokens[4] = "<ctl>"; }, ""},
      {"another token 5", [](GgufVocabulary& v) { v.tokens[5] = "x"; }, "token 5 is 't5' in the model and 'x' in the draft"},
      {"another last shared token", [](GgufVocabulary& v) { v.tokens[299] = "y"; },
       "token 299 is 't299' in the model and 'y' in the draft"},
  };
  for (const DraftCase& c : cases) {
    GgufVocabulary draft = llama_vocabulary();
    c.change(draft);
    const auto checked = check_draft_vocabulary(llama_vocabulary(), draft);
    if (std::string(c.error).empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
    } else {
      // A fatal assertion, because the next line reads an error that exists only if the check
      // refused.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message(), c.error) << c.name;
    }
  }
}

TEST(DraftVocabulary, TheFileGivesItsTokenizerEntriesAndPassesOverTheRest) {
  testing::TempDir dir;
  GgufBytes file;
  // The header's 8 must equal the number of entries that follow. The scores array and its three
  // 4-byte zeros come before the wanted keys, so a skip of the wrong length would misplace every
  // later read. The end id is an Int32 to take the signed path, and add_eos_token is left out.
  file.header(8)
      .kv_str("general.architecture", "llama")
      .kv_array("tokenizer.ggml.scores", Type::Float32, 3)
      .le(0u)
      .le(0u)
      .le(0u)
      .kv_str("tokenizer.ggml.model", "gpt2")
      .kv_array("tokenizer.ggml.tokens", Type::String, 3)
      .str("a")
      .str(std::string("\xff\xfe", 2))  // bytes that are no UTF-8, kept as they are
      .str("c")
      .kv("tokenizer.ggml.add_bos_token", Type::Bool, 0)
      .kv("tokenizer.ggml.bos_token_id", Type::Uint32, 11)
      .kv("tokenizer.ggml.eos_token_id", Type::Int32, 12)
      .kv("llama.block_count", Type::Uint32, 2);
  const auto read = read_gguf_vocabulary(dir.write("v.gguf", file.bytes));
  ASSERT_TRUE(read) << read.error().chain_text();
  EXPECT_EQ(read->tokenizer, "gpt2");
  EXPECT_EQ(read->tokens, (std::vector<std::string>{"a", std::string("\xff\xfe", 2), "c"}));
  // An absent flag would not equal false, so this also shows that the stored 0 was read.
  EXPECT_EQ(read->add_bos, false);
  EXPECT_FALSE(read->add_eos.has_value());
  EXPECT_EQ(read->bos, 11u);
  EXPECT_EQ(read->eos, 12u);

  // Two tokens whose bytes differ only where they are no UTF-8 are different tokens.
  GgufVocabulary other = *read;
  // Both byte pairs are invalid UTF-8, so a comparison of cleaned-up text could take them for
  // equal.
  other.tokens[1] = std::string("\xff\xfd", 2);
  // The five pads move the differing token from id 1 to id 6. Without them it would lie below the
  // first compared id and the check would accept the pair.
  other.tokens.insert(other.tokens.begin(), 5, "pad");
  GgufVocabulary padded = *read;
  padded.tokens.insert(padded.tokens.begin(), 5, "pad");
  EXPECT_FALSE(check_draft_vocabulary(padded, other));
}

TEST(DraftVocabulary, AFileWithoutAVocabularyOrWithACountBeyondItIsAClearError) {
  testing::TempDir dir;
  const auto none = read_gguf_vocabulary(dir.write("none.gguf", GgufBytes().header(1).kv_str("a", "b").bytes));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no vocabulary (tokenizer.ggml.tokens) in the file");

  // A count of 2^60 tokens in a file of a few dozen bytes: refused before anything is allocated.
  const auto huge = read_gguf_vocabulary(
      dir.write("huge.gguf", GgufBytes().header(1).kv_array("tokenizer.ggml.tokens", Type::String, 1ull << 60).bytes));
  // The file ends right after the count, so 0 bytes are left and any count above 0 is too large.
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().chain_text().find("exceeds the 0 bytes left in the file"), std::string::npos)
      << huge.error().chain_text();

  // Room in the file for every length, but more tokens than any model has.
  GgufBytes many;
  // Each of the 4,194,305 strings gets 8 zero bytes, a length of 0. The count then equals the
  // bytes left divided by 8, passes that check and reaches the limit on tokens.
  many.header(1).kv_array("tokenizer.ggml.tokens", Type::String, (1ull << 22) + 1);
  many.bytes.append(((1ull << 22) + 1) * 8, '\0');
  const auto too_many = read_gguf_vocabulary(dir.write("many.gguf", many.bytes));
  ASSERT_FALSE(too_many);
  EXPECT_NE(too_many.error().chain_text().find("a list of 4194305 tokens is more than any model has"), std::string::npos)
      << too_many.error().chain_text();

  // The element type has to be checked before the size: the 4 bytes left divided by 8 give room
  // for 0 strings, so the other order would report a count that is too large.
  const auto numbers = read_gguf_vocabulary(
      dir.write("numbers.gguf", GgufBytes().header(1).kv_array("tokenizer.ggml.tokens", Type::Uint32, 1).le(7u).bytes));
  ASSERT_FALSE(numbers);
  EXPECT_NE(numbers.error().chain_text().find("tokenizer.ggml.tokens is not a list of strings"), std::string::npos);
}

}  // namespace
}  // namespace quenrith::model_ir

namespace quenrith::model_ir {
namespace {

// llama.cpp's own vocabulary files: Phi-3 extends Llama's 32,000 tokens by 64 and neither adds an
// end-of-text token, so one may draft for the other; GPT-2's tokenizer is another kind.
TEST(DraftVocabulary, RealVocabulariesOfOneFamilyMatchAndOfAnotherDoNot) {
  const std::filesystem::path dir = QUENRITH_GGUF_FIXTURES;
  const auto spm = read_gguf_vocabulary(dir / "ggml-vocab-llama-spm.gguf");
  const auto phi = read_gguf_vocabulary(dir / "ggml-vocab-phi-3.gguf");
  const auto gpt = read_gguf_vocabulary(dir / "ggml-vocab-gpt-2.gguf");
  // Stops the test if a file could not be read, since the results are dereferenced below.
  ASSERT_TRUE(spm && phi && gpt);
  EXPECT_EQ(spm->tokens.size(), 32000u);
  EXPECT_EQ(phi->tokens.size(), 32064u);
  // 32,064 and 32,000 tokens are 64 apart, within the 128 allowed. Both directions are tried, as
  // neither the size check nor the text comparison may depend on which model is larger.
  EXPECT_TRUE(check_draft_vocabulary(*phi, *spm));
  EXPECT_TRUE(check_draft_vocabulary(*spm, *phi));
  // The tokenizer kind is compared first, so its message is the one expected, whatever else
  // differs.
  const auto refused = check_draft_vocabulary(*spm, *gpt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the model's tokenizer is 'llama' and the draft's 'gpt2'");
}

}  // namespace
}  // namespace quenrith::model_ir
