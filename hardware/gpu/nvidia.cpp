/*
 * Asks nvidia-smi for CSV and reads the first line of its reply into a GPU record. The full query
 * comes first; a second one without compute capability follows only if the tool exited by itself
 * but gave no successful output. Both replies share the reading of name and memory, and the full
 * one then adds the compute capability.
 */
#include "hardware/gpu/nvidia.hpp"

#include <string>
#include <vector>

#include "core/text.hpp"
#include "hardware/unsigned_decimal.hpp"

namespace quenrith::hardware::gpu {
namespace {

constexpr std::string_view kTool = "nvidia-smi";
// The parsers read fields by position, so the order here must match theirs: name, memory, compute
// capability.
constexpr std::string_view kFullQuery = "--query-gpu=name,memory.total,compute_cap";
constexpr std::string_view kNameMemoryQuery = "--query-gpu=name,memory.total";
// Without a header the first line is already data, and without units the memory is a bare number,
// as `parse_u64` needs: "24 GB" would be refused.
constexpr std::string_view kFormat = "--format=csv,noheader,nounits";

// `text` split at `separator` into at most `limit` parts, the last holding the rest.
std::vector<std::string_view> split_at_most(std::string_view text, char separator, std::size_t limit) {
  std::vector<std::string_view> parts;
  // A limit of 3 allows two cuts: "A100, 40960, 8.0, extra" ends with the part " 8.0, extra".
  while (parts.size() + 1 < limit) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

std::optional<core::GpuInfo> gpu_from_name_and_memory(std::string_view name, std::string_view memory) {
  // Only the memory decides whether there is a GPU; an empty name is kept.
  const auto vram_mb = parse_u64(core::trim(memory));
  if (!vram_mb) return std::nullopt;
  return core::GpuInfo{
      .name = std::string(core::trim(name)),
      .vram_mb = *vram_mb,
      .compute_capability = std::nullopt,
      .vendor = core::GpuVendor::Nvidia,
  };
}

// The first line of a successful run, trimmed, read by `parse`.
template <class Parse>
std::optional<core::GpuInfo> first_gpu(const std::string& output, Parse parse) {
  // Blank lines are not skipped here: if the first line is blank, the parser sees empty text and
  // returns no GPU.
  const auto lines = core::split_lines(output);
  if (lines.empty()) return std::nullopt;
  return parse(core::trim(lines.front()));
}

}  // namespace

std::optional<core::ComputeCapability> parse_compute_cap(std::string_view text) {
  // "8.9.1" splits into "8" and "9.1", and the second is not a number, so the result is absent.
  const auto parts = split_at_most(text, '.', 2);
  if (parts.size() < 2) return std::nullopt;
  const auto major = parse_u32(core::trim(parts[0]));
  const auto minor = parse_u32(core::trim(parts[1]));
  if (!major || !minor) return std::nullopt;
  return core::ComputeCapability{*major, *minor};
}

std::optional<core::GpuInfo> parse_nvidia_csv(std::string_view line) {
  const auto parts = split_at_most(line, ',', 3);
  if (parts.size() < 3) return std::nullopt;
  auto gpu = gpu_from_name_and_memory(parts[0], parts[1]);
  // An unreadable capability such as "[N/A]" leaves this field absent but does not discard the
  // GPU.
  if (gpu) gpu->compute_capability = parse_compute_cap(core::trim(parts[2]));
  return gpu;
}

std::optional<core::GpuInfo> parse_nvidia_name_memory_csv(std::string_view line) {
  const auto parts = split_at_most(line, ',', 2);
  if (parts.size() < 2) return std::nullopt;
  return gpu_from_name_and_memory(parts[0], parts[1]);
}

std::optional<core::GpuInfo> NvidiaProbe::probe() const {
  const auto full = run_probe_tool(kTool, {std::string(kFullQuery), std::string(kFormat)}, options_);
  // A successful run settles the answer even when its line cannot be read, so "[N/A]" as memory
  // gives no GPU and no second query.
  if (const auto output = successful_output(full)) return first_gpu(*output, parse_nvidia_csv);

  // Only a tool that ran to its end and refused is worth a second question.
  if (!full || full->termination != platform::Termination::Exited) return std::nullopt;
  const auto fallback = run_probe_tool(kTool, {std::string(kNameMemoryQuery), std::string(kFormat)}, options_);
  if (const auto output = successful_output(fallback)) return first_gpu(*output, parse_nvidia_name_memory_csv);
  return std::nullopt;
}

}  // namespace quenrith::hardware::gpu
