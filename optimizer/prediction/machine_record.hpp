// machine_record: this machine's measured memory bandwidth, core clock and the efficiencies measured
// runs taught, kept per machine so that predictions need no new measurement and improve with
// use.
//
// One JSON file per machine, {home}/.brimlow/cache/bandwidth-{key}.json, the key being the
// SHA-256 of the processor's brand, its core count and the total memory: what decides the
// bandwidth, and nothing that moves between calls (free memory, the GPU, the model). The file
// holds the machine's three figures (read back to make sure the file is this machine's), the
// read bandwidths (all cores, one core) and the core clock with their date, and one
// calibration per runtime, and the kernel probe's figures: llama.cpp's kernels timed on this
// machine with the llama.cpp build and the processor flags they were timed with, which must
// both still hold for the figures to be used. It is advisory: a missing, foreign or damaged file, or one with a
// figure outside its physical bounds (core/plausible_figures.hpp), is measured again and
// rewritten; a store is atomic (temporary file and rename). Re-measuring keeps the calibrations,
// which are ratios to a bound and stay the best guess, but not the probe, whose cycles rest on
// the bandwidth and clock measured before it. Blocks while measuring (under a second);
// safe from any thread that does not modify the environment concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "core/records.hpp"
#include "core/edition.hpp"
#include "core/progress.hpp"
#include "hardware/memory_bandwidth.hpp"
#include "optimizer/prediction/config_prediction.hpp"
#include "optimizer/prediction/kernel_figures.hpp"

namespace quenrith::optimizer {

// One kernel family as the probe timed it: llama-bench's medians, and the cycles per weight
// the cores model and the prompt model need to give them back on this machine's figures.
struct ProbedFamily {
  KernelFamily family = KernelFamily::F16;
  std::uint64_t weight_count = 0;  // the family's probe model's
  double decode_tokens_per_sec = 0.0;
  double prompt_tokens_per_sec = 0.0;
  std::optional<double> decode_cycles_per_weight;  // absent: the reading alone took longer
  double prompt_cycles_per_weight = 0.0;
};

// llama.cpp's kernels timed on this machine (optimizer/kernel_probe/kernel_probe.hpp).
struct KernelProbe {
  std::string measured_at;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  std::string llama_build;  // the first line `llama-bench --version` printed
  std::string cpu_flags;    // hardware/cpu_flags.hpp
  std::uint32_t threads = 0;
  double seconds = 0.0;  // the whole probe: writing its models and timing them
  std::vector<ProbedFamily> families;  // at most one per family

  const ProbedFamily* family(KernelFamily family) const;
};

core::JsonValue to_json_value(const KernelProbe& probe);

// The probe's figures, and the bounds of its fields: what a record may hold.
void check_figures(core::FigureCheck& check, const KernelProbe& probe);

// Whether a kept probe still speaks for this machine: the same llama.cpp build and flags.
bool probe_is_current(const KernelProbe& probe, std::string_view llama_build, std::string_view cpu_flags);

// The probe's families with their figures ("kernel probe {date}, {build}"), the others from
// `fallback`.
KernelFigures kernel_figures_of(const KernelProbe& probe, const KernelFigures& fallback);

struct MachineRecord {
  std::string cpu_brand;
  std::uint32_t core_count = 0;
  std::uint64_t total_mb = 0;
  double cpu_gb_per_s = 0.0;  // decimal GB/s, all cores reading
  double single_core_gb_per_s = 0.0;  // one core reading
  std::optional<double> core_ghz;     // one busy core's clock; absent when it could not be timed
  std::uint64_t buffer_bytes = 0;
  std::string measured_at;    // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  std::vector<Calibration> calibrations;  // at most one per runtime
  std::optional<KernelProbe> kernel_probe;

  const Calibration* calibration(core::RuntimeKind runtime) const;
};

// {home}/.brimlow/cache/bandwidth-{key}.json; absent without a home directory.
std::optional<std::filesystem::path> machine_record_file(const core::HardwareProfile& hw);

core::JsonValue to_json_value(const MachineRecord& record);
core::Result<MachineRecord> machine_record_from_json(const core::JsonValue& value);

// The stored record when the file holds one for this machine (brand, cores and total memory
// equal); absent otherwise.
std::optional<MachineRecord> load_machine_record(const std::filesystem::path& file,
                                                       const core::HardwareProfile& hw);
core::Result<void> store_machine_record(const std::filesystem::path& file, const MachineRecord& record);

using BandwidthMeter = std::function<core::Result<hardware::BandwidthMeasurement>()>;

struct MachineRecordOutcome {
  MachineRecord record;
  bool measured_now = false;  // false: read from the file
  std::optional<std::string> store_warning;  // the file could not be written
  // Other work kept this many cores busy beside the measurement, and again beside the second:
  // the figures serve this call and are not kept.
  std::optional<double> disturbed_by;
};

// The stored record, or a new measurement (always when `remeasure`) stored for next time. A
// measurement beside other work (platform/cpu_load.hpp) is taken again once; still disturbed,
// it is used but not stored. Errors: only the measurement's own.
core::Result<MachineRecordOutcome> machine_record(const core::HardwareProfile& hw, bool remeasure,
                                                        const BandwidthMeter& meter = {});

// Stores `probe` in the kept record, which must be `record` (the figures the probe rests on).
// Errors: `record` was not kept (measured beside other work), or the file cannot be written.
core::Result<void> record_kernel_probe(const core::HardwareProfile& hw, const MachineRecord& record,
                                       const KernelProbe& probe);

// Stores `calibration` as its runtime's, replacing an older one (measuring the bandwidth first
// when there is no record). Errors: the measurement's, or the file's when it cannot be written.
core::Result<void> record_calibration(const core::HardwareProfile& hw, const Calibration& calibration,
                                      const BandwidthMeter& meter = {});

// `machine_record` with a line on `sink` saying what the figures are and where they came from
// ("Memory bandwidth: ..."), and a warning line when the record could not be kept. Errors:
// "could not measure the memory bandwidth" over the measurement's.
core::Result<MachineRecordOutcome> report_machine_record(const core::HardwareProfile& hw, bool remeasure,
                                                         const core::Edition& edition, core::LineSink& sink);

// The record's figures and calibrations as prediction inputs.
void take_machine_figures(PredictionInputs& inputs, const MachineRecord& record);


}  // namespace quenrith::optimizer
