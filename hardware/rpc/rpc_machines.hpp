// rpc_machines: the other machines a model may be split across, each reached through the
// `rpc-server` the user runs there (llama.cpp's RPC backend), as this machine sees them: the
// devices' memory as the server reports it, and the network's cost to reach it.
//
// The RPC protocol has no authentication and no encryption: a server belongs on a trusted
// network. Nothing here ever starts a server; it connects to the servers the user names.
//
// `survey_rpc_machines` asks every server, one at a time, over a connection of its own:
// the protocol's greeting (its version must be the one the tools speak), its devices and their
// memory (asked each call: memory moves), and the network's cost, which is measured once per
// server and kept: round trip (the median of small exchanges) and throughput (a buffer filled on
// the server and freed again). Every exchange has a deadline: a server that refuses, stalls,
// closes or answers outside the protocol is an error naming it ("the RPC server {host:port} ...").
// Figures read back from the kept record pass the same bounds as fresh ones
// (core/plausible_figures.hpp); a missing, foreign or damaged record is measured again.
// Blocking; safe from any thread that does not modify the environment concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quenrith::hardware {

struct RpcEndpoint {
  std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
  std::uint16_t port = 0;

  // "host:port" ("[v6]:port" for an IPv6 address), as llama.cpp's --rpc takes it. The pinned
  // tree's tools reach IPv4 servers only (they split an entry at its first ':' and resolve it
  // with gethostbyname): an IPv6 server can be surveyed, not yet used by them.
  std::string text() const;
  bool operator==(const RpcEndpoint&) const = default;
};

// "HOST:PORT,HOST:PORT,...": every entry with a host and a port from 1 to 65535, none named
// twice. Errors: "--rpc {entry}: {what is wrong}".
core::Result<std::vector<RpcEndpoint>> parse_rpc_endpoints(std::string_view list);

struct RpcDevice {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// What reaching a server costs, measured from this machine.
struct NetworkCost {
  double round_trip_ms = 0.0;      // the median of the timed exchanges
  double throughput_mb_per_s = 0.0;  // decimal MB per second, this machine to the server
  std::string measured_at;          // UTC, "YYYY-MM-DDTHH:MM:SSZ"
};

struct RpcMachine {
  RpcEndpoint endpoint;
  std::string protocol;          // the server's protocol version, "7.0.0"
  std::vector<RpcDevice> devices;  // as the server reports them, at least one
  NetworkCost network;
  bool network_kept = false;     // read back from the kept record, not measured by this call
};

struct RpcSurveyOptions {
  // Where the network records are kept ({cache}/rpc); absent: measured each call, never kept.
  std::optional<std::filesystem::path> record_dir;
  bool measure_again = false;  // ignore a kept record (and replace it)
  // The deadline of each connection and exchange.
  std::chrono::milliseconds timeout{10000};
};

core::Result<std::vector<RpcMachine>> survey_rpc_machines(std::span<const RpcEndpoint> endpoints,
                                                          const RpcSurveyOptions& options);

}  // namespace quenrith::hardware
