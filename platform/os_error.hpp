// os_error: an operating-system error number as the system's error value.
//
// The message is the C library's description alone, such as "No such file or directory":
// no number, no path, no operation. Callers add those as context where they have them. Safe
// from any thread.
#pragma once

#include "core/error.hpp"

namespace quenrith::platform {

core::Error os_error(int error_number);

}  // namespace quenrith::platform
