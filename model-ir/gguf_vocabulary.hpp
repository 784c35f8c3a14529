// gguf_vocabulary: what of a GGUF file's tokenizer decides whether a second model can draft
// tokens for it, and that decision.
//
// llama.cpp drafts with a smaller model only when the two vocabularies agree; the build run here
// refuses otherwise, at load time, after both models were read. Checking the two files first
// gives the same answer before any run: the same tokenizer kind, the same beginning and end of
// text tokens where the tokenizer adds them (a flag the file does not store counts as possibly
// set), sizes at most 128 tokens apart, and the same text for every token both hold from id 5
// on (the first ids are control tokens a family may number differently).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace quenrith::model_ir {

struct GgufVocabulary {
  std::string tokenizer;  // tokenizer.ggml.model: "llama", "gpt2", ...
  std::optional<bool> add_bos;
  std::optional<bool> add_eos;
  std::optional<std::uint64_t> bos;
  std::optional<std::uint64_t> eos;
  std::vector<std::string> tokens;  // each token's bytes as the file holds them
};

// Reads the tokenizer's entries and passes over every other one. Errors: the reader's,
// "no vocabulary (tokenizer.ggml.tokens) in the file" for a file without one, and "a list of
// {n} tokens is more than any model has" beyond 4,194,304 tokens.
core::Result<GgufVocabulary> read_gguf_vocabulary(const std::filesystem::path& path);

// Whether `draft` can draft for `model`; the error says the first difference found, e.g.
// "token 1234 is 'foo' in the model and 'bar' in the draft".
core::Result<void> check_draft_vocabulary(const GgufVocabulary& model, const GgufVocabulary& draft);

}  // namespace quenrith::model_ir
