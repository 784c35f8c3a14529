/*
 * Reduces the first feature line of a cpuinfo text to its words; detect_cpu_flags adds only the
 * reading of the file and treats a failed read like a text without such a line.
 */
#include "hardware/cpu_flags.hpp"

#include "core/text.hpp"
#include "hardware/text_file.hpp"

namespace quenrith::hardware {

std::string parse_cpu_flags(std::string_view cpuinfo) {
  for (std::string_view line : core::split_lines(cpuinfo)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Tabs pad the key before the colon, so it is trimmed before the exact comparison.
    const std::string_view key = core::trim(line.substr(0, colon));
    if (key != "flags" && key != "Features") continue;
    std::string joined;
    for (std::string_view word : core::split_white_space(line.substr(colon + 1))) {
      if (!joined.empty()) joined += ' ';
      joined += word;
    }
    // The first matching line ends the search even when it lists nothing.
    return joined;
  }
  return {};
}

std::string detect_cpu_flags(const std::filesystem::path& cpuinfo_path) {
  const auto text = read_text_file(cpuinfo_path);
  return text ? parse_cpu_flags(*text) : std::string();
}

}  // namespace quenrith::hardware
