// Lossy UTF-8 decoding: bytes from files, tools and paths become valid UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace quenrith::core {

// `bytes` with each maximal invalid subsequence replaced by U+FFFD, as the usual lossy
// decoders do; valid input comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace quenrith::core
