/*
 * Keeps what was measured on this machine (memory bandwidth, core clock, calibrations per runtime
 * and the kernel probe) in one JSON file per machine, and measures the bandwidth and clock when no
 * usable file exists. A request goes through machine_record, which loads the file or measures, and
 * writes back only figures taken without other work beside them. Probes and calibrations are added
 * later by reading the stored record, changing it and writing it whole. Text from disk is not
 * taken on its word: parsing checks types, names and plausible ranges, and a record that fails
 * counts as absent. Nothing here locks the file, so of two writers the later one's record stands.
 */
#include "optimizer/prediction/machine_record.hpp"

#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "core/plausible_figures.hpp"
#include "core/record_json.hpp"
#include "core/text_format.hpp"
#include "hardware/core_clock.hpp"
#include "platform/cpu_load.hpp"
#include "platform/sha256.hpp"
#include "platform/state_files.hpp"
#include "platform/utc_now.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;

// 1 << 20 is 1,048,576 bytes, the limit handed to the reader when a record is loaded.
constexpr std::size_t kMaxRecordBytes = 1 << 20;

// The keys and the enum names written here are what calibration_from_json looks up, so a key
// renamed on one side only makes stored records unreadable.
core::JsonValue calibration_json(const Calibration& c) {
  core::JsonValue value = core::JsonValue::object();
  value["runtime"] = std::string(core::to_text(c.runtime));
  value["efficiency"] = c.efficiency;
  value["ratio"] = c.ratio;
  value["quantization"] = std::string(core::to_text(c.quantization));
  value["measured_tokens_per_sec"] = c.measured_tokens_per_sec;
  value["predicted_tokens_per_sec"] = c.predicted_tokens_per_sec;
  value["measured_at"] = c.measured_at;
  return value;
}

// The reader holds on to a failure until it is asked, so the fields are read in a row and checked
// once.
core::Result<Calibration> calibration_from_json(const core::JsonValue& value) {
  core::RecordReader read(value);
  Calibration c;
  const auto runtime = core::enum_from_text<core::RuntimeKind>(read.text("runtime"));
  const auto quantization = core::enum_from_text<core::QuantizationStrategy>(read.text("quantization"));
  c.efficiency = read.number("efficiency");
  c.ratio = read.number("ratio");
  c.measured_tokens_per_sec = read.number("measured_tokens_per_sec");
  c.predicted_tokens_per_sec = read.number("predicted_tokens_per_sec");
  c.measured_at = read.text("measured_at");
  // Asked before the enums are judged: a missing `runtime` is then reported as a malformed
  // calibration rather than as an unknown runtime.
  if (read.error()) return core::fail(read.error()->context("malformed calibration"));
  if (!runtime || !quantization) return core::fail("unknown runtime or quantisation in a calibration");
  c.runtime = *runtime;
  c.quantization = *quantization;
  core::FigureCheck check;
  // Well-formed numbers can still be impossible ones; they are refused here, before they can scale
  // a prediction.
  check_figures(check, c);
  if (check.error()) return core::fail(check.error()->context("calibration"));
  return c;
}

}  // namespace

// Written as part of the machine record and read back by probe_from_json. A family without a
// decoding figure gets null there, which reads back as absent and later makes kernel_figures_of
// keep the table's figure.
core::JsonValue to_json_value(const KernelProbe& probe) {
  core::JsonValue value = core::JsonValue::object();
  value["measured_at"] = probe.measured_at;
  value["llama_build"] = probe.llama_build;
  value["cpu_flags"] = probe.cpu_flags;
  value["threads"] = probe.threads;
  value["seconds"] = probe.seconds;
  core::JsonValue families = core::JsonValue::array();
  for (const ProbedFamily& f : probe.families) {
    families.push_back(core::JsonValue{{"family", std::string(to_text(f.family))},
                                       {"weight_count", f.weight_count},
                                       {"decode_tokens_per_sec", f.decode_tokens_per_sec},
                                       {"prompt_tokens_per_sec", f.prompt_tokens_per_sec},
                                       {"decode_cycles_per_weight", core::json_or_null(f.decode_cycles_per_weight)},
                                       {"prompt_cycles_per_weight", f.prompt_cycles_per_weight}});
  }
  value["families"] = std::move(families);
  return value;
}

namespace {

// Fails on the first bad family instead of skipping it, so a probe is either read whole or not at
// all. An empty list of families is accepted and leaves every figure to the fallback.
core::Result<KernelProbe> probe_from_json(const core::JsonValue& value) {
  if (!value.is_object()) return core::fail("kernel probe is not an object");
  core::RecordReader read(value);
  KernelProbe probe;
  probe.measured_at = read.text("measured_at");
  probe.llama_build = read.text("llama_build");
  probe.cpu_flags = read.text("cpu_flags");
  probe.threads = read.u32("threads");
  probe.seconds = read.number("seconds");
  const core::JsonValue& families = read.member("families");
  // `families` may only be looked at once the reader reports no error, since a missing member is
  // among the errors it keeps.
  if (read.error()) return core::fail(read.error()->context("malformed kernel probe"));
  if (!families.is_array()) return core::fail("malformed kernel probe: `families` is not a list");
  for (const core::JsonValue& f : families) {
    if (!f.is_object()) return core::fail("malformed kernel probe: a family is not an object");
    core::RecordReader family(f);
    const auto kind = kernel_family_from_text(family.text("family"));
    ProbedFamily probed;
    probed.weight_count = family.u64("weight_count");
    probed.decode_tokens_per_sec = family.number("decode_tokens_per_sec");
    probed.prompt_tokens_per_sec = family.number("prompt_tokens_per_sec");
    probed.decode_cycles_per_weight = family.optional_number("decode_cycles_per_weight");
    probed.prompt_cycles_per_weight = family.number("prompt_cycles_per_weight");
    if (family.error()) return core::fail(family.error()->context("malformed kernel probe family"));
    if (!kind) return core::fail("unknown kernel family in the kernel probe");
    // check_figures does not look at the weight count, so zero has to be refused here.
    if (probed.weight_count == 0) return core::fail("kernel probe of a model without weights");
    probed.family = *kind;
    // Of two entries for one family the first is kept, which leaves one entry per family for the
    // lookups.
    if (probe.family(*kind) == nullptr) probe.families.push_back(probed);
  }
  core::FigureCheck check;
  check_figures(check, probe);
  if (check.error()) return core::fail(check.error()->context("kernel probe"));
  return probe;
}

// The count of busy cores stays outside the record, so it steers this measurement but is never
// written to the file.
struct MeasuredNow {
  MachineRecord record;
  std::optional<double> other_busy_cores;  // beside the bandwidth's passes, where it could be judged
};

// Takes the bandwidth from `meter` where one is given, else from the hardware. The brand, core
// count and memory size are copied from the profile because load_machine_record compares them with
// the machine it runs on.
core::Result<MeasuredNow> measure_once(const core::HardwareProfile& hw, const BandwidthMeter& meter) {
  auto measured = meter ? meter() : hardware::measure_read_bandwidth();
  if (!measured) return core::fail(measured.error());
  MachineRecord record;
  record.cpu_brand = hw.cpu.brand;
  record.core_count = hw.cpu.core_count;
  record.total_mb = hw.ram.total_mb;
  record.cpu_gb_per_s = measured->gb_per_s;
  record.single_core_gb_per_s = measured->single_core_gb_per_s;
  // May be absent without failing the measurement: the clock is optional in the record, is stored
  // as null and is left out of the report.
  record.core_ghz = hardware::measure_core_clock_ghz();
  record.buffer_bytes = measured->buffer_bytes;
  record.measured_at = platform::utc_now_text();
  return MeasuredNow{std::move(record), measured->other_busy_cores};
}

// Where the other load could not be judged, the measurement counts as undisturbed and will be
// kept. A load exactly at the limit is still accepted.
bool disturbed(const MeasuredNow& measured) {
  return measured.other_busy_cores && *measured.other_busy_cores > platform::kDisturbingBusyCores;
}

// Other work takes its share of the memory and the cores, and every prediction after would
// inherit the low figures: a measurement beside it is taken again once.
core::Result<MeasuredNow> measure_now(const core::HardwareProfile& hw, const BandwidthMeter& meter) {
  auto measured = measure_once(hw, meter);
  // The second result replaces the first whatever it is, an error or another disturbed one
  // included. There is no third try; machine_record deals with a result that is still disturbed.
  if (measured && disturbed(*measured)) measured = measure_once(hw, meter);
  return measured;
}

}  // namespace

// Null when the runtime was never calibrated. The pointer leads into `calibrations` and is invalid
// once that vector changes.
const Calibration* MachineRecord::calibration(core::RuntimeKind runtime) const {
  for (const Calibration& c : calibrations) {
    if (c.runtime == runtime) return &c;
  }
  return nullptr;
}

// Also used while a probe is being parsed, to notice a family already taken. The pointer holds
// only until `families` changes.
const ProbedFamily* KernelProbe::family(KernelFamily kind) const {
  for (const ProbedFamily& f : families) {
    if (f.family == kind) return &f;
  }
  return nullptr;
}

// Each call on the checker returns something callable again, so the figures are chained and the
// caller asks for the error once at the end. An absent decoding figure is passed on as an
// optional.
void check_figures(core::FigureCheck& check, const KernelProbe& probe) {
  using core::Figure;
  check(Figure::ThreadCount, probe.threads)(Figure::Seconds, probe.seconds);
  for (const ProbedFamily& f : probe.families) {
    check(Figure::TokensPerSec, f.decode_tokens_per_sec)(Figure::TokensPerSec, f.prompt_tokens_per_sec)(
        Figure::CyclesPerWeight, f.decode_cycles_per_weight)(Figure::CyclesPerWeight, f.prompt_cycles_per_weight);
  }
}

// Both texts must match exactly. Another llama.cpp build may bring other kernels, and other flags
// may select other ones, so either change makes the timings stale; their age and thread count play
// no part.
bool probe_is_current(const KernelProbe& probe, std::string_view llama_build, std::string_view cpu_flags) {
  return probe.llama_build == llama_build && probe.cpu_flags == cpu_flags;
}

// Lays the probe over `fallback`, family by family, so families it did not time keep both their
// figures and their source. With a prompt figure of 0.1 and no decoding figure over a table entry
// of 0.3 and 0.2, the result is 0.3 for decoding and 0.1 for prompts.
KernelFigures kernel_figures_of(const KernelProbe& probe, const KernelFigures& fallback) {
  KernelFigures figures = fallback;
  const std::string source = fmt::format("kernel probe {}, {}", probe.measured_at, probe.llama_build);
  for (const ProbedFamily& f : probe.families) {
    KernelFigure& figure = figures.of(f.family);
    // A family whose decoding the reading alone explains keeps the table's decoding figure.
    if (f.decode_cycles_per_weight) {
      figure = KernelFigure{f.decode_cycles_per_weight, f.prompt_cycles_per_weight, source};
    } else {
      figure.prompt_cycles_per_weight = f.prompt_cycles_per_weight;
      // The figures now come from two places, so the source names both. Where the fallback has no
      // decoding figure either, decoding stays absent.
      figure.source = fmt::format("{}; decoding: {}", source, fallback.of(f.family).source);
    }
  }
  return figures;
}

std::optional<fs::path> machine_record_file(const core::HardwareProfile& hw) {
  // The line breaks keep the parts apart: 1 core with 23 MB and 12 cores with 3 MB would otherwise
  // both hash "123" after the brand. More memory or another processor thus leads to another file.
  const auto key = platform::sha256_hex(fmt::format("{}\n{}\n{}", hw.cpu.brand, hw.cpu.core_count, hw.ram.total_mb));
  if (!key) return std::nullopt;
  const auto directory = platform::cache_directory();
  if (!directory) return std::nullopt;
  return *directory / fmt::format("bandwidth-{}.json", *key);
}

// The inverse of machine_record_from_json, so a field added here must be read there. A missing
// probe is written as null, which reads back as none.
core::JsonValue to_json_value(const MachineRecord& record) {
  core::JsonValue value = core::JsonValue::object();
  value["cpu_brand"] = record.cpu_brand;
  value["core_count"] = record.core_count;
  value["total_mb"] = record.total_mb;
  value["cpu_gb_per_s"] = record.cpu_gb_per_s;
  value["single_core_gb_per_s"] = record.single_core_gb_per_s;
  value["core_ghz"] = core::json_or_null(record.core_ghz);
  value["buffer_bytes"] = record.buffer_bytes;
  value["measured_at"] = record.measured_at;
  core::JsonValue calibrations = core::JsonValue::array();
  for (const Calibration& c : record.calibrations) calibrations.push_back(calibration_json(c));
  value["calibrations"] = std::move(calibrations);
  value["kernel_probe"] = record.kernel_probe ? to_json_value(*record.kernel_probe) : core::JsonValue();
  return value;
}

// Required fields are read and range-checked before the calibrations and the probe are parsed. One
// bad entry in either rejects the whole record, bandwidth included.
core::Result<MachineRecord> machine_record_from_json(const core::JsonValue& value) {
  if (!value.is_object()) return core::fail("bandwidth record is not an object");
  core::RecordReader read(value);
  MachineRecord record;
  record.cpu_brand = read.text("cpu_brand");
  record.core_count = read.u32("core_count");
  record.total_mb = read.u64("total_mb");
  record.cpu_gb_per_s = read.number("cpu_gb_per_s");
  // Records from before the single-core figure are measured again.
  record.single_core_gb_per_s = read.number("single_core_gb_per_s");
  record.core_ghz = read.optional_number("core_ghz");
  record.buffer_bytes = read.u64("buffer_bytes");
  record.measured_at = read.text("measured_at");
  const core::JsonValue& calibrations = read.member("calibrations");
  if (read.error()) return core::fail(read.error()->context("malformed bandwidth record"));
  using core::Figure;
  core::FigureCheck check;
  check(Figure::BandwidthGbPerS, record.cpu_gb_per_s)(Figure::BandwidthGbPerS, record.single_core_gb_per_s)(
      Figure::CoreClockGhz, record.core_ghz);
  if (check.error()) return core::fail(*check.error());
  if (!calibrations.is_array()) return core::fail("malformed bandwidth record: `calibrations` is not a list");
  for (const core::JsonValue& c : calibrations) {
    auto parsed = calibration_from_json(c);
    if (!parsed) return core::fail(parsed.error());
    // As with probed families, the first calibration of a runtime is kept and later ones are
    // dropped.
    if (record.calibration(parsed->runtime) == nullptr) record.calibrations.push_back(*parsed);
  }
  // Records from before the probe hold none: it is made when a plan needs it.
  if (const auto probe = value.find("kernel_probe"); probe != value.end() && !probe->is_null()) {
    auto parsed = probe_from_json(*probe);
    if (!parsed) return core::fail(parsed.error());
    record.kernel_probe = *parsed;
  }
  return record;
}

// A file that is missing, unreadable, malformed or of another machine gives the same empty result,
// so the caller simply measures again. The machine is compared although the file name already
// depends on it, since a file can be copied or renamed.
std::optional<MachineRecord> load_machine_record(const fs::path& file, const core::HardwareProfile& hw) {
  const auto json = platform::read_kept_json(file, kMaxRecordBytes);
  if (!json) return std::nullopt;
  auto record = machine_record_from_json(*json);
  if (!record || record->cpu_brand != hw.cpu.brand || record->core_count != hw.cpu.core_count ||
      record->total_mb != hw.ram.total_mb) {
    return std::nullopt;
  }
  return *record;
}

core::Result<void> store_machine_record(const fs::path& file, const MachineRecord& record) {
  return platform::write_kept_json(file, to_json_value(record));
}

// A stored record is returned as it stands unless `remeasure` is set. Only a failed measurement is
// an error; failing to keep the result becomes a warning, because the figures still serve the
// call.
core::Result<MachineRecordOutcome> machine_record(const core::HardwareProfile& hw, bool remeasure,
                                                        const BandwidthMeter& meter) {
  const auto file = machine_record_file(hw);
  std::optional<MachineRecord> stored = file ? load_machine_record(*file, hw) : std::nullopt;
  if (stored && !remeasure) return MachineRecordOutcome{*stored, false, std::nullopt, std::nullopt};

  auto measured = measure_now(hw, meter);
  if (!measured) return core::fail(measured.error());
  // Calibrations survive a new measurement, but the kernel probe does not: its cycles were worked
  // out from the old bandwidth and clock, so it has to be made again.
  if (stored) measured->record.calibrations = stored->calibrations;
  // Copied after the calibrations are carried over, so the record returned and the one written
  // both hold them.
  MachineRecordOutcome outcome{measured->record, true, std::nullopt, std::nullopt};
  if (disturbed(*measured)) {
    // Serves this call only: the next one measures again.
    outcome.disturbed_by = measured->other_busy_cores;
  } else if (!file) {
    outcome.store_warning = "no home directory to keep the bandwidth in";
  } else if (auto written = store_machine_record(*file, outcome.record); !written) {
    outcome.store_warning = written.error().chain_text();
  }
  return outcome;
}

// `record` must be the one the probe was timed against. Its probe field is not used; the stored
// record is loaded afresh and only its probe is replaced, so calibrations written in the meantime
// are kept.
core::Result<void> record_kernel_probe(const core::HardwareProfile& hw, const MachineRecord& record,
                                       const KernelProbe& probe) {
  const auto file = machine_record_file(hw);
  if (!file) return core::fail("no home directory to keep the kernel probe in");
  // The probe's cycles rest on the record's bandwidth and clock: kept only beside them.
  const auto stored = load_machine_record(*file, hw);
  // The time and the bandwidth together identify the measurement. If the machine was measured
  // again while the probe ran, they differ and the probe is refused rather than paired with
  // figures it does not belong to.
  if (!stored || stored->measured_at != record.measured_at || stored->cpu_gb_per_s != record.cpu_gb_per_s) {
    return core::fail("the bandwidth and clock it was timed against were not kept (measured beside other work)");
  }
  MachineRecord updated = *stored;
  updated.kernel_probe = probe;
  return store_machine_record(*file, updated);
}

// May itself measure the bandwidth, when nothing is stored yet.
core::Result<void> record_calibration(const core::HardwareProfile& hw, const Calibration& calibration,
                                      const BandwidthMeter& meter) {
  auto current = machine_record(hw, false, meter);
  if (!current) return core::fail(current.error());
  // Without this check, the write at the end would store the disturbed bandwidth that
  // machine_record had deliberately kept out of the file.
  if (current->disturbed_by) {
    return core::fail("the bandwidth it is a share of was measured beside other work and not kept");
  }
  MachineRecord record = current->record;
  // Removing before adding keeps one calibration per runtime. It matters because both the lookup
  // and the loader take the first match, so an old entry left in front would hide the new one.
  std::erase_if(record.calibrations, [&](const Calibration& c) { return c.runtime == calibration.runtime; });
  record.calibrations.push_back(calibration);
  const auto file = machine_record_file(hw);
  if (!file) return core::fail("no home directory to keep the calibration in");
  return store_machine_record(*file, record);
}

// Failing to measure is the only error passed on; the warnings below are printed and the outcome
// is returned all the same.
core::Result<MachineRecordOutcome> report_machine_record(const core::HardwareProfile& hw, bool remeasure,
                                                         const core::Edition& edition, core::LineSink& sink) {
  auto outcome = machine_record(hw, remeasure);
  if (!outcome) return std::unexpected(outcome.error().context("could not measure the memory bandwidth"));
  const MachineRecord& record = outcome->record;
  // Reads, for example, "Memory bandwidth: 41.3 GB/s read with 8 cores, 12.7 GB/s with one; cores
  // at 3.60 GHz (measured now)". The clock part is dropped when the clock is unknown, and a stored
  // record shows its own time instead of "now".
  sink.line(fmt::format("{}Memory bandwidth: {} GB/s read with {} cores, {} GB/s with one{} ({})", edition.log_prefix(),
                        core::format_fixed(record.cpu_gb_per_s, 1), record.core_count,
                        core::format_fixed(record.single_core_gb_per_s, 1),
                        record.core_ghz ? fmt::format("; cores at {} GHz", core::format_fixed(*record.core_ghz, 2)) : "",
                        outcome->measured_now ? "measured now" : "measured " + record.measured_at));
  // Set only when the repeated measurement was disturbed as well, hence "twice". It excludes the
  // warning below, as nothing is written in that case.
  if (outcome->disturbed_by) {
    sink.line(fmt::format("{}Warning: other work kept {} cores busy beside the bandwidth measurement, twice: its "
                          "figures serve this call only",
                          edition.log_prefix(), core::format_fixed(*outcome->disturbed_by, 1)));
  }
  if (outcome->store_warning) {
    sink.line(fmt::format("{}Warning: could not keep the bandwidth: {}", edition.log_prefix(), *outcome->store_warning));
  }
  return outcome;
}

// Overwrites these inputs even where the record has no clock or calibrations. The kernel probe is
// not passed on here; its figures are made by kernel_figures_of, which also needs a fallback
// table.
void take_machine_figures(PredictionInputs& inputs, const MachineRecord& record) {
  inputs.cpu_gb_per_s = record.cpu_gb_per_s;
  inputs.cpu_single_core_gb_per_s = record.single_core_gb_per_s;
  inputs.core_ghz = record.core_ghz;
  inputs.calibrations = record.calibrations;
}

}  // namespace quenrith::optimizer
