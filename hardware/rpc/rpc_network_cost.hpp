// rpc_network_cost: what reaching an rpc-server costs, measured over an open connection.
//
// Round trip: the median of nine timed DEVICE_COUNT exchanges (4 bytes each way) after one
// untimed, which pays for whatever the first exchange costs once.
//
// Throughput: a buffer is allocated on the server's first device and filled with one tensor
// at a time, timed from the request's first byte until a DEVICE_COUNT sent after it comes back
// (the tensor has no reply of its own; the server answers in order, so the reply means the
// data was taken in). The tensor grows fourfold from 1 MiB while a transfer takes under 100 ms,
// up to the buffer (32 MiB, or a quarter of the device's free memory if less): a link of
// 1 Gbit/s reaches the 100 ms at 16 MiB, loopback fills the whole buffer. The figure is the
// faster of two transfers of the final size, each less one round trip. The buffer is freed
// whatever happened (and the server frees what a closed connection left).
//
// `measured_at` is left to the caller. Errors are the connection's, or "the RPC server X could
// not allocate a buffer of N bytes"; a figure outside its bounds (core/plausible_figures.hpp)
// is an error too, never returned as a measurement.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "hardware/rpc/rpc_machines.hpp"
#include "hardware/rpc/rpc_wire.hpp"

namespace quenrith::hardware {

core::Result<NetworkCost> measure_network_cost(RpcConnection& connection, std::uint64_t first_device_free_bytes);

}  // namespace quenrith::hardware
