// split_machines: the machines a plan or a measurement splits a model across: this machine and
// the servers the caller names (hardware/rpc/rpc_machines.hpp), each with the memory its layers
// may take and the network's cost to reach it.
//
// This machine's memory is its free RAM, a server device's what the server reports free; a cap
// the caller gives (GiB, this machine's or one per server) lowers it; the plan's overhead is then
// set aside (splitting/split_plan.hpp: `memory_for_layers`). A server with several devices gives
// one machine per device ("host:port#1", ...): llama.cpp splits over devices. The network records
// are kept under {cache}/rpc. Blocks while the servers are asked.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/edition.hpp"
#include "core/error.hpp"
#include "core/progress.hpp"
#include "core/records.hpp"
#include "hardware/rpc/rpc_machines.hpp"
#include "optimizer/splitting/layer_split.hpp"

namespace quenrith::optimizer {

struct SplitRequest {
  std::vector<hardware::RpcEndpoint> servers;
  std::vector<double> server_memory_gib;  // empty, or one per server
  std::optional<double> local_memory_gib;  // absent: the free RAM
  bool measure_network_again = false;
};

struct SplitMachines {
  std::vector<SplitMachine> machines;     // this machine first
  std::vector<hardware::RpcMachine> servers;  // as surveyed
};

// Errors: caps that are not one per server or not finite and non-negative, and the survey's.
core::Result<SplitMachines> split_machines(const SplitRequest& request, const core::HardwareProfile& machine);

// After a failed run across them: the error of the first server that no longer answers, asked
// with a short deadline (each answered before); none when all still do.
std::optional<core::Error> server_gone(const SplitMachines& machines);

// A line per server: its protocol, devices and network cost, and whether that was measured now.
void say_servers(const SplitMachines& machines, const core::Edition& edition, core::LineSink& sink);

// "host:port,host:port" as --rpc takes it.
std::string rpc_argument(std::span<const hardware::RpcEndpoint> servers);
// The surveyed servers' endpoints, and their --rpc argument.
std::vector<hardware::RpcEndpoint> endpoints_of(const SplitMachines& machines);
std::string across_text(const SplitMachines& machines);

}  // namespace quenrith::optimizer
