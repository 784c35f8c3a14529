/*
 * Turns a GGUF file's metadata into a GgufVocabulary in one forward pass, and compares two such
 * records. read_gguf_vocabulary opens the file, reads the header and calls read_entry kv_count
 * times in file order, with one reader whose position the reading helpers share. A value's helper
 * must consume exactly that value, since the next key is read from where it stops. The first error
 * ends the read and is passed up. check_draft_vocabulary touches no file and stops at the first
 * difference.
 */
#include "model-ir/gguf_vocabulary.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "model-ir/gguf_stream.hpp"

namespace quenrith::model_ir {
namespace {

using core::fail;
using core::Result;
using namespace gguf;

// Token sizes may differ by this much (a family's added tokens); token texts are compared from
// this id on.
constexpr std::uint64_t kMostSizeDifference = 128;
constexpr std::size_t kFirstComparedToken = 5;
// Sixteen times the largest vocabularies in use (about 260 thousand tokens): a list longer than
// this is a damaged file, whose tokens would otherwise cost memory by the million.
constexpr std::uint64_t kMostTokens = std::uint64_t{1} << 22;

// Expects the read position just after the entry's type, where an array holds its element type,
// its count and then the elements. The count passes both limits before the reserve, so a damaged
// one costs no memory.
Result<void> read_tokens(GgufFileReader& reader, GgufValueType type, std::vector<std::string>& tokens) {
  if (type != GgufValueType::Array) return fail("tokenizer.ggml.tokens is not a list");
  auto code = read_u32_le(reader);
  if (!code) return fail(code.error().context("array element type"));
  auto count = read_u64_le(reader);
  if (!count) return fail(count.error().context("array element count"));
  if (gguf_value_type_from_u32(*code) != GgufValueType::String) return fail("tokenizer.ggml.tokens is not a list of strings");
  // Each string takes at least its 8-byte length: a count beyond that is no list this file holds.
  if (*count > reader.remaining() / 8) {
    return fail(fmt::format("a list of {} tokens exceeds the {} left in the file", *count, byte_count(reader.remaining())));
  }
  if (*count > kMostTokens) return fail(fmt::format("a list of {} tokens is more than any model has", *count));
  // A key that occurs twice replaces the earlier list instead of adding to it.
  tokens.clear();
  tokens.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto token = read_gguf_bytes(reader);
    if (!token) return fail(token.error().context(fmt::format("read token {}", i)));
    tokens.push_back(std::move(*token));
  }
  return {};
}

// A value of another type is passed over and leaves `flag` as it was, so a mistyped flag counts
// like an unstored one. Any non-zero byte is true.
Result<void> read_flag(GgufFileReader& reader, GgufValueType type, std::optional<bool>& flag) {
  if (type != GgufValueType::Bool) return skip_gguf_value(reader, type);
  auto value = read_u8(reader);
  if (!value) return fail(value.error());
  flag = *value != 0;
  return {};
}

// Widening makes ids of different integer types comparable: an Int32 12 equals a Uint32 12, while
// an Int32 -1 becomes 2^64 - 1.
Result<void> read_id(GgufFileReader& reader, GgufValueType type, std::optional<std::uint64_t>& id) {
  if (!is_integer(type)) return skip_gguf_value(reader, type);
  auto value = read_value_as_u64(reader, type);
  if (!value) return fail(value.error());
  id = *value;
  return {};
}

// `has_tokens` tells a file with an empty token list from one without the key, which an empty
// `tokens` alone cannot show.
Result<void> read_entry(GgufFileReader& reader, GgufVocabulary& vocabulary, bool& has_tokens) {
  auto head = read_entry_head(reader);
  if (!head) return fail(head.error());
  // A view into `head->key`, which must outlive it: the error text at the end still uses the name.
  const std::string_view name = head->key;
  Result<void> read;
  if (name == "tokenizer.ggml.tokens") {
    read = read_tokens(reader, head->type, vocabulary.tokens);
    has_tokens = true;
  } else if (name == "tokenizer.ggml.model" && head->type == GgufValueType::String) {
    auto text = read_gguf_string(reader);
    if (text) vocabulary.tokenizer = std::move(*text);
    read = text ? Result<void>{} : fail(text.error());
  } else if (name == "tokenizer.ggml.add_bos_token") {
    read = read_flag(reader, head->type, vocabulary.add_bos);
  } else if (name == "tokenizer.ggml.add_eos_token") {
    read = read_flag(reader, head->type, vocabulary.add_eos);
  } else if (name == "tokenizer.ggml.bos_token_id") {
    read = read_id(reader, head->type, vocabulary.bos);
  } else if (name == "tokenizer.ggml.eos_token_id") {
    read = read_id(reader, head->type, vocabulary.eos);
  } else {
    // A tokenizer.ggml.model that is not a string also ends up here and sets nothing.
    read = skip_gguf_value(reader, head->type);
  }
  if (!read) return fail(read.error().context(fmt::format("read key '{}'", name)));
  return {};
}

std::string id_text(const std::optional<std::uint64_t>& id) { return id ? std::to_string(*id) : "none"; }

// The beginning (or end) of text: it must be the same token wherever the tokenizer may add it.
Result<void> same_marker(std::string_view what, const std::optional<bool>& model_adds,
                         const std::optional<bool>& draft_adds, const std::optional<std::uint64_t>& model_id,
                         const std::optional<std::uint64_t>& draft_id) {
  if (model_adds.has_value() && draft_adds.has_value() && *model_adds != *draft_adds) {
    return fail(fmt::format("the model {} a {} token and the draft {}", *model_adds ? "adds" : "does not add", what,
                            *draft_adds ? "does" : "does not"));
  }
  // Two stored flags are equal by now, so the ids are ignored only when both are stored as false.
  // With false in the model and none in the draft, value_or(true) counts the draft as adding, and
  // the ids are compared.
  const bool may_add = model_adds.value_or(true) || draft_adds.value_or(true);
  // Two absent ids are equal; an absent one differs from any stored id and is printed as "none".
  if (may_add && model_id != draft_id) {
    return fail(fmt::format("the {} token is {} in the model and {} in the draft", what, id_text(model_id),
                            id_text(draft_id)));
  }
  return {};
}

}  // namespace

core::Result<GgufVocabulary> read_gguf_vocabulary(const std::filesystem::path& path) {
  auto opened = GgufFileReader::open(path);
  if (!opened) return fail(opened.error());
  auto header = read_gguf_header(*opened);
  if (!header) return fail(header.error());
  GgufVocabulary vocabulary;
  bool has_tokens = false;
  for (std::uint64_t i = 0; i < header->kv_count; ++i) {
    if (auto entry = read_entry(*opened, vocabulary, has_tokens); !entry) return fail(entry.error());
  }
  if (!has_tokens) return fail("no vocabulary (tokenizer.ggml.tokens) in the file");
  return vocabulary;
}

core::Result<void> check_draft_vocabulary(const GgufVocabulary& model, const GgufVocabulary& draft) {
  if (model.tokenizer != draft.tokenizer) {
    return fail(fmt::format("the model's tokenizer is '{}' and the draft's '{}'", core::lossy_utf8(model.tokenizer),
                            core::lossy_utf8(draft.tokenizer)));
  }
  if (auto bos = same_marker("beginning-of-text", model.add_bos, draft.add_bos, model.bos, draft.bos); !bos) return bos;
  if (auto eos = same_marker("end-of-text", model.add_eos, draft.add_eos, model.eos, draft.eos); !eos) return eos;
  const std::size_t model_size = model.tokens.size();
  const std::size_t draft_size = draft.tokens.size();
  // The sizes are unsigned, so the smaller is taken from the larger. Sizes 300 and 428 give 128
  // and pass; 300 and 171 give 129 and fail.
  if (std::max(model_size, draft_size) - std::min(model_size, draft_size) > kMostSizeDifference) {
    return fail(fmt::format("the model has {} tokens and the draft {}: more than {} apart", model_size, draft_size,
                            kMostSizeDifference));
  }
  // Ends with the shorter list; if that holds five tokens or fewer, no text is compared.
  for (std::size_t i = kFirstComparedToken; i < std::min(model_size, draft_size); ++i) {
    // The raw bytes decide. The lossy text serves the message only, so two differing tokens may
    // print alike.
    if (model.tokens[i] != draft.tokens[i]) {
      return fail(fmt::format("token {} is '{}' in the model and '{}' in the draft", i,
                              core::lossy_utf8(model.tokens[i]), core::lossy_utf8(draft.tokens[i])));
    }
  }
  return {};
}

}  // namespace quenrith::model_ir
