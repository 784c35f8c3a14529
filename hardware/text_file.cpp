#include "hardware/text_file.hpp"

#include "core/utf8.hpp"
#include "platform/file_read.hpp"

namespace quenrith::hardware {
namespace {

// Far beyond any file read here (a /proc/cpuinfo of thousands of processors stays below it),
// yet a bound, so a runaway file cannot exhaust memory.
constexpr std::size_t kMaxTextBytes = std::size_t{64} << 20;

}  // namespace

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = platform::read_whole_file(path, kMaxTextBytes);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace quenrith::hardware
