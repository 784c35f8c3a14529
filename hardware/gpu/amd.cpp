/*
 * Reads the CSV that rocm-smi or amd-smi prints into one GPU record. The probe asks rocm-smi first
 * and goes on to amd-smi when no record comes of it; both outputs take the same path through the
 * parser, differing only in the header markers. The split fields are views into the output text,
 * and the record copies the name out, so it outlives that text.
 */
#include "hardware/gpu/amd.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "hardware/unsigned_decimal.hpp"

namespace quenrith::hardware::gpu {
namespace {

constexpr std::uint64_t kLargestMibFigure = 1'000'000;
constexpr std::uint64_t kBytesPerMib = 1024 * 1024;

// Yields at least one field, even for an empty line, and keeps empty fields so that positions in a
// row still match the header: "a,,b" gives "a", "", "b".
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t comma = line.find(',');
    fields.push_back(line.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    line.remove_prefix(comma + 1);
  }
}

std::optional<std::size_t> find_column(const std::vector<std::string_view>& header,
                                       std::span<const std::string_view> markers) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    // ASCII lower-casing matches full Unicode lower-casing here: no marker holds a letter that
    // a non-ASCII character lower-cases into.
    const std::string lower = core::ascii_lower(header[i]);
    // Columns are the outer loop, so the leftmost matching column wins, whatever the order of the
    // markers.
    for (const std::string_view marker : markers) {
      if (lower.find(marker) != std::string::npos) return i;
    }
  }
  return std::nullopt;
}

std::optional<core::GpuInfo> first_gpu_of(const std::optional<std::string>& output, const AmdColumnRules& rules) {
  if (!output) return std::nullopt;
  return parse_amd_csv(*output, rules);
}

}  // namespace

std::uint64_t normalise_vram_mb(std::uint64_t figure) {
  // For example, 25753026560 / 1048576 = 24560, while 1000001 is already taken as bytes and gives
  // 0.
  return figure <= kLargestMibFigure ? figure : figure / kBytesPerMib;
}

std::optional<core::GpuInfo> parse_amd_csv(std::string_view output, const AmdColumnRules& rules) {
  std::vector<std::string_view> rows;
  for (const std::string_view line : core::split_lines(output)) {
    if (!core::trim(line).empty()) rows.push_back(line);
    if (rows.size() == 2) break;
  }
  if (rows.empty()) return std::nullopt;
  const auto header = split_fields(rows[0]);
  const auto name_column = find_column(header, rules.name_markers);
  const auto memory_column = find_column(header, rules.memory_markers);
  if (!name_column || !memory_column || rows.size() < 2) return std::nullopt;

  const auto row = split_fields(rows[1]);
  // A row may be shorter than its header, so both indexes are checked before use.
  const std::string_view name = *name_column < row.size() ? core::trim(row[*name_column]) : std::string_view();
  if (name.empty() || *memory_column >= row.size()) return std::nullopt;
  const auto figure = parse_u64(core::trim(row[*memory_column]));
  if (!figure) return std::nullopt;
  return core::GpuInfo{
      .name = std::string(name),
      .vram_mb = normalise_vram_mb(*figure),
      .compute_capability = std::nullopt,
      .vendor = core::GpuVendor::Amd,
  };
}

std::optional<core::GpuInfo> AmdProbe::probe() const {
  const auto rocm = run_probe_tool("rocm-smi", {"--showproductname", "--showmeminfo", "vram", "--csv"}, options_);
  // A successful run that lacks a memory column or a data row also falls through to amd-smi.
  if (auto gpu = first_gpu_of(successful_output(rocm), kRocmSmiColumns)) return gpu;
  const auto amd = run_probe_tool("amd-smi", {"monitor", "--gpu", "--csv"}, options_);
  return first_gpu_of(successful_output(amd), kAmdSmiColumns);
}

}  // namespace quenrith::hardware::gpu
