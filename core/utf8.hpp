// UTF-8: the one decoder, and lossy decoding so that bytes from files, tools and paths become
// valid UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenrith::core {

// A code point read from UTF-8 and the bytes it took. An invalid sequence reads as U+FFFD with
// `valid` false and the length of its maximal invalid subpart (at least one byte): the part a
// lossy decoder replaces with one U+FFFD. Overlong forms, surrogates and values above U+10FFFF
// are invalid.
struct CodePoint {
  char32_t value;
  std::size_t length;
  bool valid;
};

// The code point starting at byte `at` of `bytes`; `at` must be below `bytes.size()`.
CodePoint decode_utf8_at(std::string_view bytes, std::size_t at);

// `bytes` with each maximal invalid subsequence replaced by U+FFFD, as the usual lossy
// decoders do; valid input comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace quenrith::core
