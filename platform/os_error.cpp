#include "platform/os_error.hpp"

#include <cstring>
#include <string>

namespace quenrith::platform {
namespace {

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the buffer); the
// overloads pick whichever this C library declares.
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_text(int, const char* buffer) { return buffer; }

}  // namespace

core::Error os_error(int error_number) {
  char buffer[256] = {};
  return core::Error(std::string(strerror_text(::strerror_r(error_number, buffer, sizeof buffer), buffer)));
}

}  // namespace quenrith::platform
