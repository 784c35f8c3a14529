// machine_bandwidth: this machine's measured memory bandwidth and the efficiencies measured
// runs taught, kept per machine so that predictions need no new measurement and improve with
// use.
//
// One JSON file per machine, {home}/.brimlow/cache/bandwidth-{key}.json, the key being the
// SHA-256 of the processor's brand, its core count and the total memory: what decides the
// bandwidth, and nothing that moves between calls (free memory, the GPU, the model). The file
// holds the machine's three figures (read back to make sure the file is this machine's), the
// read bandwidths (all cores, one core) and the core clock with their date, and one
// calibration per runtime. It is advisory: a missing,
// foreign or damaged file is measured again and rewritten; a store is atomic (temporary file
// and rename). Re-measuring keeps the calibrations, which are ratios to a bound and stay the
// best guess. Blocks while measuring (under a second); safe from any thread that does not
// modify the environment concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/enums.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "core/records.hpp"
#include "hardware/memory_bandwidth.hpp"

namespace quenrith::optimizer {

// What one measured run taught about a runtime on this machine's processor.
struct Calibration {
  core::RuntimeKind runtime = core::RuntimeKind::LlamaCpp;
  double efficiency = 0.0;  // the efficiency used before times `ratio`: replaces the default
  double ratio = 0.0;       // measured over the prediction made with the efficiency used before
  core::QuantizationStrategy quantization = core::QuantizationStrategy::F16;  // of the run
  double measured_tokens_per_sec = 0.0;
  double predicted_tokens_per_sec = 0.0;
  std::string measured_at;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
};

struct MachineBandwidth {
  std::string cpu_brand;
  std::uint32_t core_count = 0;
  std::uint64_t total_mb = 0;
  double cpu_gb_per_s = 0.0;  // decimal GB/s, all cores reading
  double single_core_gb_per_s = 0.0;  // one core reading
  std::optional<double> core_ghz;     // one busy core's clock; absent when it could not be timed
  std::uint64_t buffer_bytes = 0;
  std::string measured_at;    // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  std::vector<Calibration> calibrations;  // at most one per runtime

  const Calibration* calibration(core::RuntimeKind runtime) const;
};

// {home}/.brimlow/cache/bandwidth-{key}.json; absent without a home directory.
std::optional<std::filesystem::path> machine_bandwidth_file(const core::HardwareProfile& hw);

core::JsonValue to_json_value(const MachineBandwidth& record);
core::Result<MachineBandwidth> machine_bandwidth_from_json(const core::JsonValue& value);

// The stored record when the file holds one for this machine (brand, cores and total memory
// equal); absent otherwise.
std::optional<MachineBandwidth> load_machine_bandwidth(const std::filesystem::path& file,
                                                       const core::HardwareProfile& hw);
core::Result<void> store_machine_bandwidth(const std::filesystem::path& file, const MachineBandwidth& record);

using BandwidthMeter = std::function<core::Result<hardware::BandwidthMeasurement>()>;

struct MachineBandwidthOutcome {
  MachineBandwidth record;
  bool measured_now = false;  // false: read from the file
  std::optional<std::string> store_warning;  // the file could not be written
};

// The stored record, or a new measurement (always when `remeasure`) stored for next time.
// Errors: only the measurement's own.
core::Result<MachineBandwidthOutcome> machine_bandwidth(const core::HardwareProfile& hw, bool remeasure,
                                                        const BandwidthMeter& meter = {});

// Stores `calibration` as its runtime's, replacing an older one (measuring the bandwidth first
// when there is no record). Errors: the measurement's, or the file's when it cannot be written.
core::Result<void> record_calibration(const core::HardwareProfile& hw, const Calibration& calibration,
                                      const BandwidthMeter& meter = {});

// Now, in UTC, as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_now_text();

}  // namespace quenrith::optimizer
