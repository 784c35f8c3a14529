/*
 * Times a server over a connection the caller has already opened, first with tiny exchanges and
 * then with bulk data sent into a buffer on device 0. The round trip has to come first because
 * fill_buffer subtracts it from the transfer time. Errors go up at once, except between allocation
 * and release, where they wait until the buffer has been freed. Both figures pass one bounds check
 * before they are returned together.
 */
#include "hardware/rpc/rpc_network_cost.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "core/plausible_figures.hpp"

namespace quenrith::hardware {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTimedRoundTrips = 9;
constexpr std::uint64_t kFirstTransferBytes = 1ull << 20;
constexpr std::uint64_t kMostBufferBytes = 32ull << 20;
constexpr std::chrono::milliseconds kLongEnough{100};
constexpr int kFinalTransfers = 2;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

core::Result<double> round_trip_ms(RpcConnection& connection) {
  if (auto first = connection.device_count(); !first) return core::fail(first.error());
  std::vector<double> times;
  for (int i = 0; i < kTimedRoundTrips; ++i) {
    const auto start = Clock::now();
    if (auto count = connection.device_count(); !count) return core::fail(count.error());
    times.push_back(ms_since(start));
  }
  // Only the middle element needs its sorted place: index 4 of 0 to 8, the fifth smallest. Up to
  // four unusually slow exchanges therefore leave the figure within the range of the others.
  std::nth_element(times.begin(), times.begin() + kTimedRoundTrips / 2, times.end());
  return times[kTimedRoundTrips / 2];
}

// One tensor of `bytes` into the buffer and the exchange after it, in milliseconds.
core::Result<double> transfer_ms(RpcConnection& connection, const RpcBuffer& buffer, std::uint64_t base,
                                 std::span<const std::byte> data) {
  const auto start = Clock::now();
  if (auto sent = connection.set_tensor(buffer, base, data); !sent) return core::fail(sent.error());
  if (auto count = connection.device_count(); !count) return core::fail(count.error());
  return ms_since(start);
}

core::Result<double> fill_buffer(RpcConnection& connection, const RpcBuffer& buffer, double round_trip) {
  auto base = connection.buffer_base(buffer.remote_ptr);
  if (!base) return core::fail(base.error());
  // Built once at the buffer's full size and outside the timing; each transfer sends a prefix of
  // it.
  const std::vector<std::byte> data(buffer.size, std::byte{0x5a});
  std::uint64_t bytes = std::min(kFirstTransferBytes, buffer.size);
  while (true) {
    auto elapsed = transfer_ms(connection, buffer, *base, std::span(data).first(bytes));
    if (!elapsed) return core::fail(elapsed.error());
    // With a 32 MiB buffer the sizes run 1, 4, 16, 32 MiB. The min below turns 64 into 32, so the
    // equality is met exactly and the loop ends even on a link that never needs 100 ms.
    if (*elapsed >= static_cast<double>(kLongEnough.count()) || bytes == buffer.size) break;
    bytes = std::min(bytes * 4, buffer.size);
  }
  double fastest = 0.0;
  // The transfer that ended the growth does not count towards the figure; its size is sent twice
  // more.
  for (int i = 0; i < kFinalTransfers; ++i) {
    auto elapsed = transfer_ms(connection, buffer, *base, std::span(data).first(bytes));
    if (!elapsed) return core::fail(elapsed.error());
    if (i == 0 || *elapsed < fastest) fastest = *elapsed;
  }
  // The round trip is the exchange that closes the timing; without it, what is left is the
  // data's time on the link. A link so fast that noise swallows the data keeps the whole time.
  const double data_ms = fastest > round_trip ? fastest - round_trip : fastest;
  // A megabyte here is 1,000,000 bytes: 16 MiB is 16.78 MB, and 168 ms of data time gives about
  // 100 MB/s.
  return static_cast<double>(bytes) / 1e6 / (data_ms / 1000.0);
}

}  // namespace

core::Result<NetworkCost> measure_network_cost(RpcConnection& connection, std::uint64_t first_device_free_bytes) {
  auto round_trip = round_trip_ms(connection);
  if (!round_trip) return core::fail(round_trip.error());

  // A multiple of 4 (the tensor is of floats) that leaves the device most of its free memory.
  const std::uint64_t wanted = std::min(kMostBufferBytes, first_device_free_bytes / 4) / 4 * 4;
  // The device must have at least 4 MiB free: 4,194,304 / 4 is exactly 1 MiB, while 1,000,000 free
  // bytes give 250,000 and fail here.
  if (wanted < kFirstTransferBytes) {
    return core::fail(fmt::format("the RPC server {} has too little free memory ({} bytes) to measure the network",
                                  connection.endpoint_text(), first_device_free_bytes));
  }
  auto buffer = connection.alloc_buffer(0, wanted);
  if (!buffer) return core::fail(buffer.error());
  // A zero pointer counts as a refusal even though the exchange itself succeeded, and there is
  // then no buffer to free.
  if (buffer->remote_ptr == 0) {
    return core::fail(fmt::format("the RPC server {} could not allocate a buffer of {} bytes",
                                  connection.endpoint_text(), wanted));
  }
  // Only the bytes asked for are written, even where the server rounded the buffer up.
  RpcBuffer used{buffer->remote_ptr, std::min(buffer->size, wanted)};
  // A buffer smaller than asked for becomes an error held in `throughput`, not a return, so the
  // release below still runs.
  auto throughput = used.size < wanted
                        ? core::Result<double>(core::fail(fmt::format(
                              "the RPC server {} allocated {} bytes for a buffer of {}", connection.endpoint_text(),
                              buffer->size, wanted)))
                        : fill_buffer(connection, used, *round_trip);
  const auto freed = connection.free_buffer(buffer->remote_ptr);
  // When both the measuring and the freeing failed, the measuring error is the one reported.
  if (!throughput) return core::fail(throughput.error());
  if (!freed) return core::fail(freed.error());

  NetworkCost cost{*round_trip, *throughput, {}};
  core::FigureCheck check;
  check(core::Figure::RoundTripMs, cost.round_trip_ms)(core::Figure::ThroughputMbPerS, cost.throughput_mb_per_s);
  if (check.error()) {
    return core::fail(check.error()->context(fmt::format("the RPC server {} gave a network figure no link gives",
                                                         connection.endpoint_text())));
  }
  return cost;
}

}  // namespace quenrith::hardware
