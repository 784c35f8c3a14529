/*
 * Turns core records into JSON trees, and reads an optimization result, its two parts or single
 * members of a stored object back out. Larger records are written through the overloads for their
 * parts. For reading, text goes through parse_json, record_fields lines the members up by
 * position, and typed helpers check them one at a time, the first failure ending the read.
 * RecordReader shares the number helpers but stores its first failure and carries on, so its
 * results count only once `error()` has been asked. Member pointers borrow from the tree, which
 * must outlive them.
 */
#include "core/record_json.hpp"

#include <array>
#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace quenrith::core {

JsonValue to_json_value(const CpuInfo& cpu) {
  JsonValue v = JsonValue::object();
  v["core_count"] = cpu.core_count;
  v["brand"] = cpu.brand;
  v["simd_level"] = to_text(cpu.simd_level);
  return v;
}

JsonValue to_json_value(const GpuInfo& gpu, const Edition& edition) {
  JsonValue v = JsonValue::object();
  v["name"] = gpu.name;
  v["vram_mb"] = gpu.vram_mb;
  if (gpu.compute_capability) {
    v["compute_capability"] = JsonValue::array({gpu.compute_capability->major, gpu.compute_capability->minor});
  } else {
    // The key stays with a null, so a reader can tell an unknown capability from an edition that
    // lacks a member.
    v["compute_capability"] = nullptr;
  }
  // Depends on the edition, not on the GPU: where the edition has no vendor member the key is left
  // out altogether, not written as null.
  if (edition.gpu_vendor) v["vendor"] = to_text(gpu.vendor);
  return v;
}

JsonValue to_json_value(const RamInfo& ram) {
  JsonValue v = JsonValue::object();
  v["total_mb"] = ram.total_mb;
  v["available_mb"] = ram.available_mb;
  return v;
}

JsonValue to_json_value(const HardwareProfile& profile, const Edition& edition) {
  JsonValue v = JsonValue::object();
  v["cpu"] = to_json_value(profile.cpu);
  // Both arms must have the same type, hence the explicit JsonValue around nullptr; the GPU is
  // dereferenced only when present.
  v["gpu"] = profile.gpu ? to_json_value(*profile.gpu, edition) : JsonValue(nullptr);
  v["ram"] = to_json_value(profile.ram);
  return v;
}

// These keys must match `names` in runtime_config_from_json exactly; a key renamed on one side
// makes stored results fail with a missing field.
JsonValue to_json_value(const RuntimeConfig& config) {
  JsonValue v = JsonValue::object();
  v["runtime"] = to_text(config.runtime);
  v["quantization"] = to_text(config.quantization);
  v["threads"] = config.threads;
  v["batch_size"] = config.batch_size;
  v["gpu_layers"] = config.gpu_layers;
  return v;
}

JsonValue to_json_value(const BenchmarkResult& metrics) {
  JsonValue v = JsonValue::object();
  v["tokens_per_sec"] = metrics.tokens_per_sec;
  v["latency_ms"] = metrics.latency_ms;
  v["peak_memory_mb"] = metrics.peak_memory_mb;
  return v;
}

JsonValue to_json_value(const OptimizationResult& result) {
  JsonValue v = JsonValue::object();
  v["config"] = to_json_value(result.config);
  v["metrics"] = to_json_value(result.metrics);
  return v;
}

namespace {

// The members of a record read from its object or array form, in declared order.
template <std::size_t N>
Result<std::array<const JsonValue*, N>> record_fields(const JsonValue& value, std::string_view record,
                                                     const std::array<std::string_view, N>& names) {
  // Value-initialised to null pointers; null marks a field not yet seen, which both the repeat
  // check and the missing check below rely on.
  std::array<const JsonValue*, N> fields{};
  if (value.is_array()) {
    if (value.size() != N) {
      return fail(fmt::format("invalid length {}, expected {} elements for {}", value.size(), N, record));
    }
    // In array form the position alone decides the field, so element 2 of a RuntimeConfig is
    // `threads` whatever it holds; its type is checked later by the caller.
    for (std::size_t i = 0; i < N; ++i) fields[i] = &value[i];
    return fields;
  }
  if (!value.is_object()) return fail(fmt::format("expected an object or array for {}", record));
  for (const auto& [key, member] : value.items()) {
    // A key that matches none of the names falls through this loop and is ignored.
    for (std::size_t i = 0; i < N; ++i) {
      if (key == names[i]) {
        if (fields[i] != nullptr) return fail(fmt::format("duplicate field `{}`", key));
        fields[i] = &member;
      }
    }
  }
  // Runs in declared order, so with several fields absent the error names the earliest declared
  // one.
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i] == nullptr) return fail(fmt::format("missing field `{}`", names[i]));
  }
  return fields;
}

// Tests the kind of number stored, not just its value: 2.0 is held as a float and -2 as a signed
// integer, so both are refused before any conversion.
template <class UInt>
Result<UInt> read_unsigned(const JsonValue& value, std::string_view field) {
  if (!value.is_number_unsigned()) {
    return fail(fmt::format("invalid value for `{}`: expected a non-negative integer", field));
  }
  const auto number = value.get<std::uint64_t>();
  // The range is checked at 64 bits before narrowing. For a 32-bit target 4294967296 exceeds
  // 4294967295 and fails; without this the cast would wrap it to 0.
  if (number > std::numeric_limits<UInt>::max()) {
    return fail(fmt::format("invalid value for `{}`: {} does not fit", field, number));
  }
  return static_cast<UInt>(number);
}

// Whole numbers are welcome here, so 7 reads as 7.0; null is not a number and fails.
Result<double> read_double(const JsonValue& value, std::string_view field) {
  if (!value.is_number()) return fail(fmt::format("invalid value for `{}`: expected a number", field));
  return value.get<double>();
}

template <class E>
Result<E> read_enum(const JsonValue& value, std::string_view field) {
  if (!value.is_string()) return fail(fmt::format("invalid value for `{}`: expected a string", field));
  const auto& text = value.get_ref<const std::string&>();
  // The parsed value is optional: text outside the table gives an empty one and falls through to
  // the error, which quotes the text.
  if (auto parsed = enum_from_text<E>(text)) return *parsed;
  return fail(fmt::format("unknown variant `{}` for `{}`", text, field));
}

}  // namespace

// Keeps a stack with one key set per object still open, so a name may recur at different depths.
// In {"a":{"a":1}} the inner "a" goes into a second set and is no repeat; in {"a":1,"a":2} both
// land in the same set.
Result<JsonValue> parse_json(std::string_view text) {
  // The parser keeps the last of two equal keys; a callback sees every key and rejects repeats.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  auto callback = [&](int /*depth*/, JsonValue::parse_event_t event, JsonValue& parsed) {
    switch (event) {
      case JsonValue::parse_event_t::object_start: open_objects.emplace_back(); break;
      case JsonValue::parse_event_t::object_end: open_objects.pop_back(); break;
      case JsonValue::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        // `insert` reports false in `second` when the innermost open object already holds the key.
        // A name already noted is not replaced by a later one.
        if (!open_objects.back().insert(key).second && duplicate.empty()) duplicate = key;
        break;
      }
      default: break;
    }
    // Returning false would make the parser drop the value; repeats are therefore only noted here
    // and reported after parsing.
    return true;
  };
  // With exceptions off, a syntax error comes back as a discarded value. It is tested first, so
  // broken text reports "invalid JSON" even if a repeat was noted before the break.
  JsonValue value = JsonValue::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("invalid JSON");
  if (!duplicate.empty()) return fail(fmt::format("duplicate field `{}`", duplicate));
  return value;
}

Result<RuntimeConfig> runtime_config_from_json(const JsonValue& value) {
  // The order here serves three uses at once: array-form positions, the indexes below and the
  // positional initialiser at the end. Adding or moving a field means changing them together,
  // along with the struct.
  static constexpr std::array<std::string_view, 5> names{"runtime", "quantization", "threads", "batch_size",
                                                         "gpu_layers"};
  auto fields = record_fields(value, "RuntimeConfig", names);
  if (!fields) return fail(fields.error());
  // The outer dereference opens the Result, the inner one follows the pointer to the member;
  // record_fields has made sure that no pointer is null.
  auto runtime = read_enum<RuntimeKind>(*(*fields)[0], names[0]);
  if (!runtime) return fail(runtime.error());
  auto quantization = read_enum<QuantizationStrategy>(*(*fields)[1], names[1]);
  if (!quantization) return fail(quantization.error());
  auto threads = read_unsigned<std::uint32_t>(*(*fields)[2], names[2]);
  if (!threads) return fail(threads.error());
  auto batch_size = read_unsigned<std::uint32_t>(*(*fields)[3], names[3]);
  if (!batch_size) return fail(batch_size.error());
  auto gpu_layers = read_unsigned<std::uint32_t>(*(*fields)[4], names[4]);
  if (!gpu_layers) return fail(gpu_layers.error());
  return RuntimeConfig{*runtime, *quantization, *threads, *batch_size, *gpu_layers};
}

Result<BenchmarkResult> benchmark_result_from_json(const JsonValue& value) {
  static constexpr std::array<std::string_view, 3> names{"tokens_per_sec", "latency_ms", "peak_memory_mb"};
  auto fields = record_fields(value, "BenchmarkResult", names);
  if (!fields) return fail(fields.error());
  auto tokens_per_sec = read_double(*(*fields)[0], names[0]);
  if (!tokens_per_sec) return fail(tokens_per_sec.error());
  auto latency_ms = read_double(*(*fields)[1], names[1]);
  if (!latency_ms) return fail(latency_ms.error());
  // Read at 64 bits, unlike the counts of the config, so values up to 18446744073709551615 survive
  // exactly.
  auto peak_memory_mb = read_unsigned<std::uint64_t>(*(*fields)[2], names[2]);
  if (!peak_memory_mb) return fail(peak_memory_mb.error());
  return BenchmarkResult{*tokens_per_sec, *latency_ms, *peak_memory_mb};
}

// Both parts choose their form independently: an object may hold its config as an array and its
// metrics as an object.
Result<OptimizationResult> optimization_result_from_json(const JsonValue& value) {
  static constexpr std::array<std::string_view, 2> names{"config", "metrics"};
  auto fields = record_fields(value, "OptimizationResult", names);
  if (!fields) return fail(fields.error());
  auto config = runtime_config_from_json(*(*fields)[0]);
  if (!config) return fail(config.error());
  auto metrics = benchmark_result_from_json(*(*fields)[1]);
  if (!metrics) return fail(metrics.error());
  return OptimizationResult{*config, *metrics};
}

Result<OptimizationResult> parse_optimization_result(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail(value.error());
  return optimization_result_from_json(*value);
}

// Keeps a reference, so the value must outlive the reader. Array form is refused here, unlike in
// the record readers above, since members are looked up by name alone.
RecordReader::RecordReader(const JsonValue& value) : value_(value) {
  if (!value_.is_object()) failed(Error("expected an object"));
}

const JsonValue* RecordReader::find(std::string_view key) {
  // No failure is recorded because the constructor already did so.
  if (!value_.is_object()) return nullptr;
  const auto found = value_.find(key);
  if (found == value_.end()) {
    failed(Error(fmt::format("missing field `{}`", key)));
    return nullptr;
  }
  return &*found;
}

void RecordReader::failed(Error error) {
  // Later failures are dropped, so the error kept is the one met first in the order the caller
  // reads.
  if (!error_) error_ = std::move(error);
}

// Can stay a template defined in this source file because its two instantiations, u32 and u64,
// follow directly.
template <class UInt>
UInt RecordReader::unsigned_member(std::string_view key) {
  const JsonValue* found = find(key);
  if (found == nullptr) return 0;
  auto number = read_unsigned<UInt>(*found, key);
  if (!number) failed(number.error());
  // A failed read gives 0, the same as a stored 0; `error()` tells them apart.
  return number.value_or(0);
}

std::uint32_t RecordReader::u32(std::string_view key) { return unsigned_member<std::uint32_t>(key); }

std::uint64_t RecordReader::u64(std::string_view key) { return unsigned_member<std::uint64_t>(key); }

double RecordReader::number(std::string_view key) {
  const JsonValue* found = find(key);
  if (found == nullptr) return 0.0;
  auto number = read_double(*found, key);
  if (!number) failed(number.error());
  return number.value_or(0.0);
}

std::optional<double> RecordReader::optional_number(std::string_view key) {
  const JsonValue* found = find(key);
  // Both cases give an empty optional, but a missing key has already been recorded as a failure by
  // `find`, while a stored null is a valid absence.
  if (found == nullptr || found->is_null()) return std::nullopt;
  auto number = read_double(*found, key);
  if (!number) failed(number.error());
  return number ? std::optional<double>(*number) : std::nullopt;
}

bool RecordReader::boolean(std::string_view key) {
  const JsonValue* found = find(key);
  if (found == nullptr) return false;
  // No conversion from numbers or text: 1 and "true" are failures.
  if (!found->is_boolean()) {
    failed(Error(fmt::format("invalid value for `{}`: expected true or false", key)));
    return false;
  }
  return found->get<bool>();
}

std::string RecordReader::text(std::string_view key) {
  const JsonValue* found = find(key);
  if (found == nullptr) return {};
  if (!found->is_string()) {
    failed(Error(fmt::format("invalid value for `{}`: expected a string", key)));
    return {};
  }
  return found->get<std::string>();
}

std::vector<std::string> RecordReader::texts(std::string_view key) {
  const JsonValue* found = find(key);
  std::vector<std::string> result;
  if (found == nullptr) return result;
  if (!found->is_array()) {
    failed(Error(fmt::format("invalid value for `{}`: expected a list of strings", key)));
    return result;
  }
  for (const JsonValue& item : *found) {
    if (!item.is_string()) {
      failed(Error(fmt::format("invalid value for `{}`: expected a list of strings", key)));
      // Gives up the strings gathered so far, so ["a",1] yields an empty list, not {"a"}. An empty
      // array also yields an empty list, but without a failure.
      return {};
    }
    result.push_back(item.get<std::string>());
  }
  return result;
}

const JsonValue& RecordReader::member(std::string_view key) {
  // Static, so the reference returned for a missing key stays valid after the call.
  static const JsonValue kNull;
  const JsonValue* found = find(key);
  return found != nullptr ? *found : kNull;
}

}  // namespace quenrith::core
