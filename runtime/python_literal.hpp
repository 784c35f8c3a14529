// Placing text inside Python source as the body of a double-quoted string literal.
//
// Every value the system writes into a Python program goes through this escaper, so no value
// can end the literal and run as code. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quenrith::runtime {

// `text` (invalid UTF-8 replaced by U+FFFD) escaped for use between double quotes: backslash,
// double quote, line feed, carriage return and tab as "\\", "\"", "\n", "\r", "\t"; every other
// ASCII control character and DEL as "\xNN"; everything else unchanged. Python reads the
// literal back as exactly the decoded text.
std::string python_string_body(std::string_view text);

}  // namespace quenrith::runtime
