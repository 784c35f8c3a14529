/*
 * Turns the caller's RPC servers and memory caps into the list of machines that a split is planned
 * over. split_machines() checks the caps, surveys the servers, then lists this machine followed by
 * one entry per server device. The survey's result is kept beside that list, and the other
 * functions read it to describe the servers, build the --rpc argument or ask the same endpoints
 * again after a failed run. Order ties these together: devices follow the servers' order, and caps
 * are matched to servers by position.
 */
#include "optimizer/split_machines.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/text_format.hpp"
#include "optimizer/splitting/split_plan.hpp"
#include "platform/state_files.hpp"

namespace quenrith::optimizer {
namespace {

constexpr double kMibPerGib = 1024.0;
// How long a server asked again after a failed run may take to answer.
constexpr std::chrono::milliseconds kServerCheckTimeout{3000};

// The survey's options: its network records kept under {cache}/rpc.
hardware::RpcSurveyOptions survey_options() {
  // Without a cache directory record_dir keeps its default.
  hardware::RpcSurveyOptions options;
  if (const auto cache = platform::cache_directory()) options.record_dir = *cache / "rpc";
  return options;
}
constexpr double kBytesPerMib = 1048576.0;

// Both ends are allowed, so a cap of 0 passes. The finiteness test is needed because NaN compares
// false with both bounds and would slip through them.
core::Result<void> check_cap(double gib, std::string_view whose) {
  if (!std::isfinite(gib) || gib < 0.0 || gib > 1e6) {
    return core::fail(fmt::format("{} memory must be a number of GiB from 0 to 1000000, not {}", whose, gib));
  }
  return {};
}

}  // namespace

// Keeps the order given, which matters because the split's shares are matched to devices by
// position. No servers give an empty text.
std::string rpc_argument(std::span<const hardware::RpcEndpoint> servers) {
  std::string text;
  for (const hardware::RpcEndpoint& s : servers) {
    if (!text.empty()) text += ",";
    text += s.text();
  }
  return text;
}

void say_servers(const SplitMachines& machines, const core::Edition& edition, core::LineSink& sink) {
  for (const hardware::RpcMachine& server : machines.servers) {
    double free_mib = 0.0;
    // Summed over the server's devices: two with 4 GiB free each are reported as 8192 MiB.
    for (const hardware::RpcDevice& d : server.devices) free_mib += static_cast<double>(d.free_bytes) / kBytesPerMib;
    sink.line(fmt::format("{}RPC server {}: protocol {}, {} device(s) with {} MiB free, round trip {} ms, {} MB/s ({})",
                          edition.log_prefix(), server.endpoint.text(), server.protocol, server.devices.size(),
                          core::format_fixed(free_mib, 0), core::format_fixed(server.network.round_trip_ms, 3),
                          core::format_fixed(server.network.throughput_mb_per_s, 0),
                          server.network_kept ? "measured " + server.network.measured_at : "measured now"));
  }
}

std::vector<hardware::RpcEndpoint> endpoints_of(const SplitMachines& machines) {
  std::vector<hardware::RpcEndpoint> endpoints;
  for (const hardware::RpcMachine& server : machines.servers) endpoints.push_back(server.endpoint);
  return endpoints;
}

std::string across_text(const SplitMachines& machines) { return rpc_argument(endpoints_of(machines)); }

// Surveys all the endpoints again and passes on the survey's error; the answers themselves are
// dropped, so `machines` keeps its earlier figures.
std::optional<core::Error> server_gone(const SplitMachines& machines) {
  hardware::RpcSurveyOptions options = survey_options();
  options.timeout = kServerCheckTimeout;
  auto answered = hardware::survey_rpc_machines(endpoints_of(machines), options);
  if (answered) return std::nullopt;
  return answered.error();
}

core::Result<SplitMachines> split_machines(const SplitRequest& request, const core::HardwareProfile& machine) {
  // An empty list means no caps. The count and the ranges are checked before the survey, so a bad
  // cap fails without contacting a server.
  if (!request.server_memory_gib.empty() && request.server_memory_gib.size() != request.servers.size()) {
    return core::fail(fmt::format("the servers' memory caps must be one per server: {} for {} servers",
                                  request.server_memory_gib.size(), request.servers.size()));
  }
  for (const double cap : request.server_memory_gib) {
    if (auto ok = check_cap(cap, "a server's"); !ok) return core::fail(ok.error());
  }
  if (request.local_memory_gib) {
    if (auto ok = check_cap(*request.local_memory_gib, "this machine's"); !ok) return core::fail(ok.error());
  }
  hardware::RpcSurveyOptions options = survey_options();
  options.measure_again = request.measure_network_again;
  auto surveyed = hardware::survey_rpc_machines(request.servers, options);
  if (!surveyed) return core::fail(surveyed.error());

  SplitMachines result;
  result.servers = std::move(*surveyed);
  const double local_free = static_cast<double>(machine.ram.available_mb);
  // A cap can only lower the figure: with 12000 free, a cap of 16 GiB (16384) leaves 12000, and
  // one of 8 GiB gives 8192.
  const double local_available =
      request.local_memory_gib ? std::min(local_free, *request.local_memory_gib * kMibPerGib) : local_free;
  // Has to be the first entry: predict_split() takes index 0 as this machine and the rest as
  // remotes. The free memory is stored without the cap, beside the capped memory for layers.
  result.machines.push_back(SplitMachine{.name = "this machine",
                                         .local = true,
                                         .memory_mib = memory_for_layers(local_available),
                                         .free_mib = local_free,
                                         .speed_ratio = 1.0});
  for (std::size_t s = 0; s < result.servers.size(); ++s) {
    const hardware::RpcMachine& server = result.servers[s];
    const std::size_t devices = server.devices.size();
    for (std::size_t d = 0; d < devices; ++d) {
      const double free_mib = static_cast<double>(server.devices[d].free_bytes) / kBytesPerMib;
      // A cap is the server's: its devices share it evenly.
      const double available =
          request.server_memory_gib.empty()
              ? free_mib
              : std::min(free_mib, request.server_memory_gib[s] * kMibPerGib / static_cast<double>(devices));
      // Devices of one server are numbered from #0, and each carries the server's whole network
      // cost, so a split using two of them counts a hop for both. The uncapped free memory is what
      // predict_split() uses for llama.cpp's default shares. With a speed ratio of 1.0 everywhere,
      // predictions differ by network cost and not by the machines' computing speed.
      result.machines.push_back(SplitMachine{
          .name = devices == 1 ? server.endpoint.text() : fmt::format("{}#{}", server.endpoint.text(), d),
          .local = false,
          .memory_mib = memory_for_layers(available),
          .free_mib = free_mib,
          .speed_ratio = 1.0,
          .round_trip_ms = server.network.round_trip_ms,
          .throughput_mb_per_s = server.network.throughput_mb_per_s});
    }
  }
  return result;
}

}  // namespace quenrith::optimizer
