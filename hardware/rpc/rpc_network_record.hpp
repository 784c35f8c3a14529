// rpc_network_record: the network cost of one rpc-server, kept between calls so that it is
// measured once: one JSON file per server in the record folder, named by the SHA-256 of the
// server's "host:port" ("network-{sha256}.json"), holding the endpoint, the protocol version the
// server spoke, the two figures and when they were measured.
//
// A record is read back only when it is a kept file (platform/state_files.hpp), names this very
// endpoint and protocol, and its figures are within their bounds (core/plausible_figures.hpp)
// with a measured_at of the form "YYYY-MM-DDTHH:MM:SSZ"; anything else is no record, and what it
// held is measured again. Safe from any thread that does not modify the environment concurrently;
// two writers of one record leave one whole file or the other.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "hardware/rpc/rpc_machines.hpp"

namespace quenrith::hardware {

// Absent only when the digest cannot be computed.
std::optional<std::filesystem::path> network_record_file(const std::filesystem::path& record_dir,
                                                         const RpcEndpoint& endpoint);

std::optional<NetworkCost> load_network_record(const std::filesystem::path& file, const RpcEndpoint& endpoint,
                                               std::string_view protocol);

core::Result<void> keep_network_record(const std::filesystem::path& file, const RpcEndpoint& endpoint,
                                       std::string_view protocol, const NetworkCost& cost);


}  // namespace quenrith::hardware
