#include <fmt/format.h>

#include "hardware/rpc/rpc_machines.hpp"
#include "hardware/rpc/rpc_network_cost.hpp"
#include "hardware/rpc/rpc_network_record.hpp"
#include "hardware/rpc/rpc_wire.hpp"
#include "platform/utc_now.hpp"

namespace quenrith::hardware {
namespace {

// rpc-server refuses to start without a device and makes one backend per device it is given;
// a thousand is more than any machine holds, and a count beyond it would only size our loops.
constexpr std::uint32_t kMostDevices = 1024;
// A pebibyte is more memory than any one device holds (the largest machines hold some TiB).
constexpr std::uint64_t kMostDeviceBytes = 1ull << 50;

core::Result<std::string> greet(RpcConnection& connection) {
  auto version = connection.hello();
  if (!version) return core::fail(version.error());
  if (!version->spoken_here()) {
    return core::fail(fmt::format("the RPC server {} speaks protocol {}; this build's tools speak {}.{}.x",
                                  connection.endpoint_text(), version->text(), kRpcProtocolMajor,
                                  kRpcProtocolMinor));
  }
  return version->text();
}

core::Result<std::vector<RpcDevice>> ask_devices(RpcConnection& connection) {
  auto count = connection.device_count();
  if (!count) return core::fail(count.error());
  if (*count == 0 || *count > kMostDevices) {
    return core::fail(fmt::format("the RPC server {} reports {} devices", connection.endpoint_text(), *count));
  }
  std::vector<RpcDevice> devices;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto device = connection.device_memory(i);
    if (!device) return core::fail(device.error());
    if (device->total_bytes == 0 || device->free_bytes > device->total_bytes || device->total_bytes > kMostDeviceBytes) {
      return core::fail(fmt::format("the RPC server {} reports implausible memory: device {} has {} bytes free of {}",
                                    connection.endpoint_text(), i, device->free_bytes, device->total_bytes));
    }
    devices.push_back(*device);
  }
  return devices;
}

std::optional<std::filesystem::path> record_file(const RpcSurveyOptions& options, const RpcEndpoint& endpoint) {
  if (!options.record_dir) return std::nullopt;
  return network_record_file(*options.record_dir, endpoint);
}

// The kept cost when there is one to trust, else measured now (and kept, where records are).
core::Result<void> find_network_cost(RpcConnection& connection, RpcMachine& machine, const RpcSurveyOptions& options) {
  const auto file = record_file(options, machine.endpoint);
  if (file && !options.measure_again) {
    if (auto kept = load_network_record(*file, machine.endpoint, machine.protocol)) {
      machine.network = std::move(*kept);
      machine.network_kept = true;
      return {};
    }
  }
  auto measured = measure_network_cost(connection, machine.devices.front().free_bytes);
  if (!measured) return core::fail(measured.error());
  measured->measured_at = platform::utc_now_text();
  machine.network = std::move(*measured);
  // A record that cannot be written costs the next call a measurement, not this call its answer.
  if (file) (void)keep_network_record(*file, machine.endpoint, machine.protocol, machine.network);
  return {};
}

core::Result<RpcMachine> survey_one(const RpcEndpoint& endpoint, const RpcSurveyOptions& options) {
  auto connection = RpcConnection::open(endpoint, options.timeout);
  if (!connection) return core::fail(connection.error());
  RpcMachine machine;
  machine.endpoint = endpoint;
  auto protocol = greet(*connection);
  if (!protocol) return core::fail(protocol.error());
  machine.protocol = std::move(*protocol);
  auto devices = ask_devices(*connection);
  if (!devices) return core::fail(devices.error());
  machine.devices = std::move(*devices);
  if (auto cost = find_network_cost(*connection, machine, options); !cost) return core::fail(cost.error());
  return machine;
}

}  // namespace

core::Result<std::vector<RpcMachine>> survey_rpc_machines(std::span<const RpcEndpoint> endpoints,
                                                          const RpcSurveyOptions& options) {
  std::vector<RpcMachine> machines;
  for (const RpcEndpoint& endpoint : endpoints) {
    auto machine = survey_one(endpoint, options);
    if (!machine) return core::fail(machine.error());
    machines.push_back(std::move(*machine));
  }
  return machines;
}

}  // namespace quenrith::hardware
