// The date kept records carry: now, in UTC, as "YYYY-MM-DDTHH:MM:SSZ". Safe from any thread.
#pragma once

#include <string>

namespace quenrith::platform {

std::string utc_now_text();

}  // namespace quenrith::platform
