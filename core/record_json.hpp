// JSON forms of the core records: writing every record the system shows or stores, and reading
// back an OptimizationResult and its parts (the result cache).
//
// Writing: one object per record, members by field name in declared order; enumerations by
// their text form; optional values as null when absent; a compute capability as [major, minor].
// Reading accepts the object form (keys in any order, unknown keys skipped) or the array form
// (values in declared order, exact length). A missing or repeated field, an enumeration text
// outside its table, a negative, fractional or too wide integer, or a null number fails; a
// failed read never yields a partly filled record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "core/records.hpp"

namespace quenrith::core {

JsonValue to_json_value(const CpuInfo& cpu);
JsonValue to_json_value(const GpuInfo& gpu, const Edition& edition);
JsonValue to_json_value(const RamInfo& ram);
JsonValue to_json_value(const HardwareProfile& profile, const Edition& edition);
JsonValue to_json_value(const RuntimeConfig& config);
JsonValue to_json_value(const BenchmarkResult& metrics);
JsonValue to_json_value(const OptimizationResult& result);

// Parses `text` as one JSON document, rejecting an object that names a key twice.
Result<JsonValue> parse_json(std::string_view text);

Result<RuntimeConfig> runtime_config_from_json(const JsonValue& value);
Result<BenchmarkResult> benchmark_result_from_json(const JsonValue& value);
Result<OptimizationResult> optimization_result_from_json(const JsonValue& value);
Result<OptimizationResult> parse_optimization_result(std::string_view text);

// Reads the members of one stored object with the strictness above: an integer member must be
// a non-negative integer that fits its type (never 2.5 turned into 2, nor -1 into 4294967295),
// a number member a number, and every named member present. A failed read returns a zero or
// empty value and keeps the first failure, so a caller reads every member and then asks
// `error()` once.
class RecordReader {
 public:
  explicit RecordReader(const JsonValue& value);

  std::uint32_t u32(std::string_view key);
  std::uint64_t u64(std::string_view key);
  double number(std::string_view key);
  std::optional<double> optional_number(std::string_view key);  // null is absent
  bool boolean(std::string_view key);
  std::string text(std::string_view key);
  std::vector<std::string> texts(std::string_view key);
  // The member itself; null when missing (the failure is kept).
  const JsonValue& member(std::string_view key);

  const std::optional<Error>& error() const { return error_; }

 private:
  const JsonValue* find(std::string_view key);
  template <class UInt>
  UInt unsigned_member(std::string_view key);
  void failed(Error error);

  const JsonValue& value_;
  std::optional<Error> error_;
};

}  // namespace quenrith::core
