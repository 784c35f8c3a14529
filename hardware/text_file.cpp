#include "hardware/text_file.hpp"

#include <fstream>
#include <iterator>

#include "core/utf8.hpp"

namespace quenrith::hardware {

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || !core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace quenrith::hardware
