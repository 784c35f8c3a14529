// find_in_path: locating a tool by name through the PATH environment variable.
//
// The directories of PATH are searched in order for a regular file called `name` that the
// process may execute (symbolic links are followed); the first one wins. An empty PATH entry
// means the current directory, as it does for the shell. Reads the environment at each call;
// safe from any thread that does not modify the environment concurrently.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quenrith::platform {

// The path of the first match, absent when PATH is unset or nothing matches. A `name` that is
// empty or contains "/" is not a tool name and matches nothing.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

}  // namespace quenrith::platform
