/*
 * Turns a server's measured cost into a small JSON file and back. network_record_file picks the
 * path, keep_network_record writes the fields there, and load_network_record gives them back only
 * after checking size, shape, owner, date form and figures in turn. Loading never reports why it
 * refused: an empty result simply tells the survey to measure. The field names are spelled out in
 * both the writer and the reader, so they must change together.
 */
#include "hardware/rpc/rpc_network_record.hpp"

#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "core/plausible_figures.hpp"
#include "core/record_json.hpp"
#include "platform/sha256.hpp"
#include "platform/state_files.hpp"

namespace quenrith::hardware {
namespace {

// A record holds a few short texts and two figures.
constexpr std::size_t kMaxRecordBytes = 4096;

// "YYYY-MM-DDTHH:MM:SSZ": digits where the digits go, the separators where they go.
bool utc_text(std::string_view text) {
  constexpr std::string_view shape = "0000-00-00T00:00:00Z";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // The cast matters: std::isdigit is undefined for a negative char, which a damaged file's
    // non-ASCII bytes can be.
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (shape[i] == '0' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> network_record_file(const std::filesystem::path& record_dir,
                                                         const RpcEndpoint& endpoint) {
  const auto key = platform::sha256_hex(endpoint.text());
  // Without a path the survey still measures, but neither reads nor keeps a record.
  if (!key) return std::nullopt;
  return record_dir / fmt::format("network-{}.json", *key);
}

std::optional<NetworkCost> load_network_record(const std::filesystem::path& file, const RpcEndpoint& endpoint,
                                               std::string_view protocol) {
  const auto json = platform::read_kept_json(file, kMaxRecordBytes);
  if (!json || !json->is_object()) return std::nullopt;
  core::RecordReader read(*json);
  const std::string kept_endpoint = read.text("endpoint");
  const std::string kept_protocol = read.text("protocol");
  NetworkCost cost;
  cost.round_trip_ms = read.number("round_trip_ms");
  cost.throughput_mb_per_s = read.number("throughput_mb_per_s");
  cost.measured_at = read.text("measured_at");
  // One check covers all the reads above, so nothing in `cost` may be used before it.
  if (read.error()) return std::nullopt;
  // Another server's record (a digest's collision, a file copied over) or another protocol's
  // measurement is not this server's cost.
  if (kept_endpoint != endpoint.text() || kept_protocol != protocol || !utc_text(cost.measured_at)) {
    return std::nullopt;
  }
  // The same bounds a fresh measurement must meet, so a file cannot bring in a figure that
  // measuring would have refused.
  core::FigureCheck check;
  check(core::Figure::RoundTripMs, cost.round_trip_ms)(core::Figure::ThroughputMbPerS, cost.throughput_mb_per_s);
  if (check.error()) return std::nullopt;
  return cost;
}

core::Result<void> keep_network_record(const std::filesystem::path& file, const RpcEndpoint& endpoint,
                                       std::string_view protocol, const NetworkCost& cost) {
  core::JsonValue value = core::JsonValue::object();
  value["endpoint"] = endpoint.text();
  value["protocol"] = std::string(protocol);
  value["round_trip_ms"] = cost.round_trip_ms;
  value["throughput_mb_per_s"] = cost.throughput_mb_per_s;
  // Must already be set by the caller: an empty text could be written, but utc_text would refuse
  // it on loading because its length is not 20.
  value["measured_at"] = cost.measured_at;
  return platform::write_kept_json(file, value);
}

}  // namespace quenrith::hardware
