/*
 * Serves this machine's memory bandwidth from a stored JSON record and measures it when no record
 * matches. machine_bandwidth derives the file's path from the hardware profile, tries to load it,
 * and otherwise measures and stores, where a failed store is only a warning. record_calibration
 * obtains its record the same way, swaps in one runtime's calibration and writes the whole record
 * back. The loader turns a parse failure into an absent record, so a damaged file leads to a new
 * measurement and not to an error.
 */
#include "optimizer/machine_bandwidth.hpp"

#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "core/record_json.hpp"
#include "hardware/core_clock.hpp"
#include "optimizer/cache.hpp"
#include "optimizer/sha256.hpp"
#include "platform/file_read.hpp"
#include "platform/file_write.hpp"

namespace quenrith::optimizer {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRecordBytes = 1 << 20;

// The keys and enum names must stay those calibration_from_json looks up. A key renamed on one
// side only makes the whole stored record fail to parse, so it is measured again and its
// calibrations are lost.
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

// A missing key or a wrong type throws out of here; the try block in machine_bandwidth_from_json,
// the caller, turns that into an error.
core::Result<Calibration> calibration_from_json(const core::JsonValue& value) {
  Calibration c;
  const auto runtime = core::enum_from_text<core::RuntimeKind>(value.at("runtime").get<std::string>());
  const auto quantization = core::enum_from_text<core::QuantizationStrategy>(value.at("quantization").get<std::string>());
  if (!runtime || !quantization) return core::fail("unknown runtime or quantisation in a calibration");
  c.runtime = *runtime;
  c.quantization = *quantization;
  c.efficiency = value.at("efficiency").get<double>();
  c.ratio = value.at("ratio").get<double>();
  c.measured_tokens_per_sec = value.at("measured_tokens_per_sec").get<double>();
  c.predicted_tokens_per_sec = value.at("predicted_tokens_per_sec").get<double>();
  c.measured_at = value.at("measured_at").get<std::string>();
  // The negated comparison also refuses NaN, which `efficiency <= 0.0` would let through.
  if (!(c.efficiency > 0.0)) return core::fail("a calibration's efficiency must be positive");
  return c;
}

// An empty `meter` selects the real measurement. A given one replaces the bandwidth figures only:
// the core clock is timed by the hardware call either way. The identity fields come from the same
// profile that names the file, so a later load for this machine matches them. Calibrations are
// left empty for the caller to carry over.
core::Result<MachineBandwidth> measure_now(const core::HardwareProfile& hw, const BandwidthMeter& meter) {
  auto measured = meter ? meter() : hardware::measure_read_bandwidth();
  if (!measured) return std::unexpected(measured.error());
  MachineBandwidth record;
  record.cpu_brand = hw.cpu.brand;
  record.core_count = hw.cpu.core_count;
  record.total_mb = hw.ram.total_mb;
  record.cpu_gb_per_s = measured->gb_per_s;
  record.single_core_gb_per_s = measured->single_core_gb_per_s;
  record.core_ghz = hardware::measure_core_clock_ghz();
  record.buffer_bytes = measured->buffer_bytes;
  record.measured_at = utc_now_text();
  return record;
}

}  // namespace

// The pointer leads into `calibrations`, so it is valid only until that vector changes or the
// record is destroyed. Null means nothing has been learnt for the runtime.
const Calibration* MachineBandwidth::calibration(core::RuntimeKind runtime) const {
  for (const Calibration& c : calibrations) {
    if (c.runtime == runtime) return &c;
  }
  return nullptr;
}

std::string utc_now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  // tm counts years from 1900 and months from 0, so a tm_year of 125 and a tm_mon of 0 print as
  // 2025-01.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::optional<fs::path> machine_bandwidth_file(const core::HardwareProfile& hw) {
  // The newlines keep the figures apart: run together, 1 core with 68 MB and 16 cores with 8 MB
  // would both end in "168" and share a key.
  const auto key = sha256_hex(fmt::format("{}\n{}\n{}", hw.cpu.brand, hw.cpu.core_count, hw.ram.total_mb));
  if (!key) return std::nullopt;
  return cache_file("bandwidth-" + *key);
}

core::JsonValue to_json_value(const MachineBandwidth& record) {
  core::JsonValue value = core::JsonValue::object();
  value["cpu_brand"] = record.cpu_brand;
  value["core_count"] = record.core_count;
  value["total_mb"] = record.total_mb;
  value["cpu_gb_per_s"] = record.cpu_gb_per_s;
  value["single_core_gb_per_s"] = record.single_core_gb_per_s;
  // A clock that could not be timed is written as null and not left out, because the reader
  // requires the key to be present.
  value["core_ghz"] = record.core_ghz ? core::JsonValue(*record.core_ghz) : core::JsonValue();
  value["buffer_bytes"] = record.buffer_bytes;
  value["measured_at"] = record.measured_at;
  core::JsonValue calibrations = core::JsonValue::array();
  for (const Calibration& c : record.calibrations) calibrations.push_back(calibration_json(c));
  value["calibrations"] = std::move(calibrations);
  return value;
}

core::Result<MachineBandwidth> machine_bandwidth_from_json(const core::JsonValue& value) {
  if (!value.is_object()) return core::fail("bandwidth record is not an object");
  try {
    MachineBandwidth record;
    record.cpu_brand = value.at("cpu_brand").get<std::string>();
    record.core_count = value.at("core_count").get<std::uint32_t>();
    record.total_mb = value.at("total_mb").get<std::uint64_t>();
    record.cpu_gb_per_s = value.at("cpu_gb_per_s").get<double>();
    // Records from before the single-core figure are measured again.
    record.single_core_gb_per_s = value.at("single_core_gb_per_s").get<double>();
    if (const auto& ghz = value.at("core_ghz"); !ghz.is_null()) record.core_ghz = ghz.get<double>();
    record.buffer_bytes = value.at("buffer_bytes").get<std::uint64_t>();
    record.measured_at = value.at("measured_at").get<std::string>();
    if (!(record.cpu_gb_per_s > 0.0) || !(record.single_core_gb_per_s > 0.0)) {
      return core::fail("bandwidth must be positive");
    }
    if (record.core_ghz && !(*record.core_ghz > 0.0)) return core::fail("the core clock must be positive");
    for (const core::JsonValue& c : value.at("calibrations")) {
      auto parsed = calibration_from_json(c);
      if (!parsed) return std::unexpected(parsed.error());
      // The first of two calibrations for one runtime wins, which keeps the record to one per
      // runtime whatever the file holds. A malformed calibration, by contrast, fails the whole
      // record.
      if (record.calibration(parsed->runtime) == nullptr) record.calibrations.push_back(*parsed);
    }
    return record;
  } catch (const core::JsonValue::exception& error) {
    return core::fail(fmt::format("malformed bandwidth record: {}", error.what()));
  }
}

std::optional<MachineBandwidth> load_machine_bandwidth(const fs::path& file, const core::HardwareProfile& hw) {
  const auto text = platform::read_whole_file(file, kMaxRecordBytes);
  if (!text) return std::nullopt;
  const auto json = core::parse_json(*text);
  if (!json) return std::nullopt;
  auto record = machine_bandwidth_from_json(*json);
  // The test for a failed parse must come first, since the comparisons after it read the record.
  if (!record || record->cpu_brand != hw.cpu.brand || record->core_count != hw.cpu.core_count ||
      record->total_mb != hw.ram.total_mb) {
    return std::nullopt;
  }
  return *record;
}

core::Result<void> store_machine_bandwidth(const fs::path& file, const MachineBandwidth& record) {
  std::error_code failure;
  // A directory that already exists is not a failure here, so every store can make this call.
  fs::create_directories(file.parent_path(), failure);
  if (failure) {
    return core::fail(core::Error(fmt::format("{}: {}", core::display_path(file.parent_path()), failure.message())));
  }
  return platform::replace_file_atomically(file, core::write_json(to_json_value(record), core::JsonLayout::Compact));
}

core::Result<MachineBandwidthOutcome> machine_bandwidth(const core::HardwareProfile& hw, bool remeasure,
                                                        const BandwidthMeter& meter) {
  const auto file = machine_bandwidth_file(hw);
  // Without a usable path there is nothing to load, and each call measures.
  std::optional<MachineBandwidth> stored = file ? load_machine_bandwidth(*file, hw) : std::nullopt;
  if (stored && !remeasure) return MachineBandwidthOutcome{*stored, false, std::nullopt};

  auto measured = measure_now(hw, meter);
  if (!measured) return std::unexpected(measured.error());
  // Only a forced measurement gets here with a stored record. The calibrations must be carried
  // over before the outcome copies `measured`, or the store below would write the file without
  // them.
  if (stored) measured->calibrations = stored->calibrations;
  MachineBandwidthOutcome outcome{*measured, true, std::nullopt};
  if (!file) {
    outcome.store_warning = "no home directory to keep the bandwidth in";
  } else if (auto written = store_machine_bandwidth(*file, outcome.record); !written) {
    outcome.store_warning = written.error().chain_text();
  }
  return outcome;
}

// The stored record is reused where there is one, so this normally costs no measurement. Where
// there is none, machine_bandwidth measures and stores one first, and the file is then written a
// second time with the calibration in it.
core::Result<void> record_calibration(const core::HardwareProfile& hw, const Calibration& calibration,
                                      const BandwidthMeter& meter) {
  auto current = machine_bandwidth(hw, false, meter);
  if (!current) return std::unexpected(current.error());
  MachineBandwidth record = current->record;
  // Erasing before appending keeps one calibration per runtime: with LlamaCpp and Ollama stored, a
  // new LlamaCpp one leaves Ollama followed by the new entry.
  std::erase_if(record.calibrations, [&](const Calibration& c) { return c.runtime == calibration.runtime; });
  record.calibrations.push_back(calibration);
  const auto file = machine_bandwidth_file(hw);
  // An error here, where machine_bandwidth only warns: that call still has figures to return,
  // while this one has no result but the stored file.
  if (!file) return core::fail("no home directory to keep the calibration in");
  return store_machine_bandwidth(*file, record);
}

}  // namespace quenrith::optimizer
