// rpc_wire: one connection to an rpc-server, speaking the commands of llama.cpp's RPC protocol 7
// that a survey needs, framed as the server frames them: a request is one command byte, an
// 8-byte payload size and the payload; a reply, for the commands that have one, is an 8-byte
// size that must equal the reply's fixed size, then the reply. Every figure is little-endian.
//
// The first command on a connection must be `hello`. Nothing here can make the server fail an
// assertion: the only tensor sent lies wholly inside a buffer the server has just allocated.
//
// Every exchange (and the connection itself) has the deadline given at `open`, counted from its
// start; the socket is non-blocking and every wait is a poll() bounded by what is left. Errors
// name the server: "the RPC server {host:port} {what happened}". Name resolution is the
// system resolver's and is not bounded (an address, as servers are usually named, resolves at
// once). One connection per thread; the server serves one connection at a time, so close it
// (destroy it) as soon as the survey of that server is done.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "hardware/rpc/rpc_machines.hpp"
#include "platform/file_descriptor.hpp"

namespace quenrith::hardware {

inline constexpr std::uint8_t kRpcProtocolMajor = 7;
inline constexpr std::uint8_t kRpcProtocolMinor = 0;

struct RpcVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t patch = 0;

  std::string text() const;  // "7.0.0"
  // The same major and no newer minor: what the tools' client accepts.
  bool spoken_here() const { return major == kRpcProtocolMajor && minor <= kRpcProtocolMinor; }
};

// A buffer allocated on the server: its handle and the size the server gave it.
struct RpcBuffer {
  std::uint64_t remote_ptr = 0;
  std::uint64_t size = 0;
};

class RpcConnection {
 public:
  // Connects within `timeout`. Errors: "the RPC server X cannot be resolved: ...", "... refused
  // the connection: ...", "... did not accept a connection within N s".
  static core::Result<RpcConnection> open(const RpcEndpoint& endpoint, std::chrono::milliseconds timeout);

  // The greeting; the server's version, whichever it is (the caller judges it). A server of an
  // earlier protocol whose 3-byte greeting comes back is read too.
  core::Result<RpcVersion> hello();
  core::Result<std::uint32_t> device_count();
  core::Result<RpcDevice> device_memory(std::uint32_t device);
  // A buffer of `size` bytes on `device`; a remote_ptr of 0 when the server could not allocate it.
  core::Result<RpcBuffer> alloc_buffer(std::uint32_t device, std::uint64_t size);
  core::Result<std::uint64_t> buffer_base(std::uint64_t remote_ptr);
  // Writes `data` at `base` of `buffer` as one F32 tensor; no reply comes, so a following
  // exchange with one is what tells that the server has consumed it. Errors (before anything is
  // sent): data of a size that is not a positive multiple of 4, or that overruns the buffer.
  core::Result<void> set_tensor(const RpcBuffer& buffer, std::uint64_t base, std::span<const std::byte> data);
  core::Result<void> free_buffer(std::uint64_t remote_ptr);  // no reply

  const std::string& endpoint_text() const { return endpoint_; }

 private:
  using Deadline = std::chrono::steady_clock::time_point;

  RpcConnection(platform::FileDescriptor socket, std::string endpoint, std::chrono::milliseconds timeout);

  Deadline deadline() const { return std::chrono::steady_clock::now() + timeout_; }
  core::Error failure(std::string_view what) const;
  core::Result<void> send_bytes(std::span<const std::byte> bytes, std::string_view command, Deadline deadline);
  core::Result<void> receive_bytes(std::span<std::byte> bytes, std::string_view command, Deadline deadline);
  core::Result<void> send_request(std::uint8_t command, std::string_view name, std::span<const std::byte> payload,
                                  Deadline deadline);
  // The 8-byte size a reply starts with.
  core::Result<std::uint64_t> receive_size(std::string_view name, Deadline deadline);
  core::Result<void> exchange(std::uint8_t command, std::string_view name, std::span<const std::byte> payload,
                              std::span<std::byte> reply);

  platform::FileDescriptor socket_;
  std::string endpoint_;
  std::chrono::milliseconds timeout_;
};

}  // namespace quenrith::hardware
