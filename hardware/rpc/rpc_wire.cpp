/*
 * Carries an RPC client's commands over one non-blocking TCP socket and returns each failure as an
 * error value. Most commands that have a reply go through `exchange`, which sends the request,
 * checks the size the server announces and only then reads the body; `hello` takes the same steps
 * itself because it accepts two sizes, while `set_tensor` and `free_buffer` only send. Each
 * operation fixes one deadline at its start and hands it down to every wait, so a peer that
 * trickles bytes cannot stretch it. Nothing realigns the stream after an exchange fails halfway,
 * so such a connection is to be dropped, not reused.
 */
#include "hardware/rpc/rpc_wire.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace quenrith::hardware {
namespace {

using Clock = std::chrono::steady_clock;

// The commands' numbers in protocol 7 (ggml-rpc.cpp's rpc_cmd).
constexpr std::uint8_t kAllocBuffer = 0;
constexpr std::uint8_t kBufferGetBase = 3;
constexpr std::uint8_t kFreeBuffer = 4;
constexpr std::uint8_t kSetTensor = 6;
constexpr std::uint8_t kGetDeviceMemory = 11;
constexpr std::uint8_t kHello = 14;
constexpr std::uint8_t kDeviceCount = 15;

// The same capability block travels both ways: `hello` sends it as its whole payload and the
// longer greeting ends with it.
constexpr std::size_t kConnCapsBytes = 24;
constexpr std::size_t kHelloReplyBytes = 4 + kConnCapsBytes;  // major, minor, patch, padding, caps
constexpr std::size_t kEarlierHelloReplyBytes = 3;            // major, minor, patch
constexpr std::uint32_t kTypeF32 = 0;                         // GGML_TYPE_F32

// rpc_tensor, packed: id, type, buffer, ne[4], nb[4], op, op_params[16], flags, src[10],
// view_src, view_offs, data, name[64], use_count.
constexpr std::size_t kTensorBytes = 8 + 4 + 8 + 16 + 16 + 4 + 64 + 4 + 80 + 8 + 8 + 8 + 64 + 4;
// The frame size in `set_tensor` is computed from this constant, while the tensor itself is
// written there field by field. A field added or resized in one place has to change in the other,
// or the server would take the wrong bytes as the next command.
static_assert(kTensorBytes == 296);

// Little-endian figures into and out of byte strings, whatever this machine's order.
class Bytes {
 public:
  // Each call returns the object, so a chain of calls reads in the order of the bytes on the wire.
  Bytes& u8(std::uint8_t value) { return put(value, 1); }
  Bytes& u32(std::uint32_t value) { return put(value, 4); }
  Bytes& u64(std::uint64_t value) { return put(value, 8); }
  Bytes& zeros(std::size_t count) {
    bytes_.insert(bytes_.end(), count, std::byte{0});
    return *this;
  }
  // Borrows the storage: the span is valid only until the next append or the end of this object.
  std::span<const std::byte> view() const { return bytes_; }

 private:
  Bytes& put(std::uint64_t value, int width) {
    // Lowest byte first: 0x01020304 with a width of 4 is appended as 04 03 02 01.
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xff));
    return *this;
  }
  std::vector<std::byte> bytes_;
};

// The caller guarantees that `at + width` lies within `bytes`; nothing is checked here.
std::uint64_t read_le(std::span<const std::byte> bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  // Starts from the highest byte, which is stored last: the bytes 10 01 give 0x01, then 0x0110,
  // which is 272.
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint64_t>(bytes[at + i]);
  return value;
}

// The general format drops trailing zeros: 5000 ms gives "5 s" and 1500 ms gives "1.5 s".
std::string seconds_text(std::chrono::milliseconds timeout) {
  return fmt::format("{:g} s", static_cast<double>(timeout.count()) / 1000.0);
}

int remaining_ms(Clock::time_point deadline) {
  // Rounded up, because 0.4 ms cut down to 0 would make poll() return at once and `wait_for` spin
  // until the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A negative timeout would make poll() wait for ever, so a deadline already past becomes 0. The
  // upper limit, about 12 days, keeps the count within an int.
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits until the socket is ready for `events` or the deadline passes; false on the deadline.
core::Result<bool> wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, remaining_ms(deadline));
    // Errors and hang-ups count as ready too, so true means only that the next call on the socket
    // will not block. The callers learn the outcome from that call or from SO_ERROR.
    if (ready > 0) return true;
    if (ready == 0) {
      // poll() can end before the deadline when the wait was capped in `remaining_ms`, so the
      // clock decides.
      if (Clock::now() >= deadline) return false;
      continue;
    }
    // A signal only restarts the loop, and the time left is computed afresh, so repeated signals
    // do not lengthen the wait.
    if (errno != EINTR) return core::fail(platform::os_error(errno));
  }
}

// A connection attempt to one resolved address; the socket, non-blocking, once connected.
core::Result<platform::FileDescriptor> connect_to(const addrinfo& address, Clock::time_point deadline,
                                                  bool& timed_out) {
  // Non-blocking from its creation, so that connect() returns at once and the deadline governs the
  // wait; close-on-exec keeps the socket out of programs this process starts.
  platform::FileDescriptor socket(
      ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
  if (!socket.open()) return core::fail(platform::os_error(errno));
  if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) != 0) {
    // EINPROGRESS is the usual answer of a non-blocking connect(): the attempt goes on and the
    // socket turns writable when it ends.
    if (errno != EINPROGRESS) return core::fail(platform::os_error(errno));
    auto ready = wait_for(socket.get(), POLLOUT, deadline);
    if (!ready) return core::fail(ready.error());
    if (!*ready) {
      // Reported apart from the error, so that `open` can tell a spent deadline from an address
      // that failed and stop trying others.
      timed_out = true;
      return core::fail("timed out");
    }
    int error = 0;
    socklen_t length = sizeof(error);
    // Writable means the attempt has ended, not that it succeeded; SO_ERROR holds its result, 0
    // for a connection. If even that query fails, its own errno stands in.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return core::fail(platform::os_error(error));
  }
  // Small exchanges are the round trip measured; Nagle's delay would be measured instead.
  const int on = 1;
  (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return socket;
}

}  // namespace

std::string RpcVersion::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

// Private, so a connection is made through `open` and starts with a connected socket.
RpcConnection::RpcConnection(platform::FileDescriptor socket, std::string endpoint, std::chrono::milliseconds timeout)
    : socket_(std::move(socket)), endpoint_(std::move(endpoint)), timeout_(timeout) {}

// `what` continues the sentence after the server's name, so it starts with a verb, as in "closed
// the connection before answering HELLO".
core::Error RpcConnection::failure(std::string_view what) const {
  return core::Error(fmt::format("the RPC server {} {}", endpoint_, what));
}

core::Result<RpcConnection> RpcConnection::open(const RpcEndpoint& endpoint, std::chrono::milliseconds timeout) {
  const std::string text = endpoint.text();
  // Taken before the name is resolved and shared by all the addresses: a slow lookup or a slow
  // first address leaves less time for the rest.
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  // Lets the resolver return IPv4 and IPv6 addresses alike; they are tried in the order it gives.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  // getaddrinfo() reports through its own status codes, hence gai_strerror() rather than errno. On
  // failure there is no list to free.
  if (const int status = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found); status != 0) {
    return core::fail(fmt::format("the RPC server {} cannot be resolved: {}", text, ::gai_strerror(status)));
  }
  std::optional<core::Error> last;
  bool timed_out = false;
  for (const addrinfo* address = found; address != nullptr && !timed_out; address = address->ai_next) {
    auto socket = connect_to(*address, deadline, timed_out);
    if (socket) {
      ::freeaddrinfo(found);
      return RpcConnection(std::move(*socket), text, timeout);
    }
    // Only the latest failure is kept: if two addresses fail, the message tells why the second
    // did.
    last = socket.error();
  }
  ::freeaddrinfo(found);
  if (timed_out) {
    return core::fail(fmt::format("the RPC server {} did not accept a connection within {}", text, seconds_text(timeout)));
  }
  return core::fail(fmt::format("the RPC server {} cannot be reached: {}", text,
                                last ? last->message() : std::string("no address")));
}

core::Result<void> RpcConnection::send_bytes(std::span<const std::byte> bytes, std::string_view command,
                                             Deadline deadline) {
  // send() may take only a part: if 40 of 64 bytes go out, the span shrinks to the remaining 24.
  // An empty span succeeds without a system call, which a command without a payload relies on.
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    const ssize_t sent = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return core::fail(failure(fmt::format("broke the connection during {}: {}", command,
                                            platform::os_error(errno).message())));
    }
    // Reached when the socket's send buffer is full; poll() comes only after an attempt to send,
    // so a socket with room costs no extra call.
    auto ready = wait_for(socket_.get(), POLLOUT, deadline);
    if (!ready) return core::fail(failure(fmt::format("cannot be written to: {}", ready.error().message())));
    if (!*ready) {
      return core::fail(failure(fmt::format("did not take the {} request within {}", command, seconds_text(timeout_))));
    }
  }
  return {};
}

core::Result<void> RpcConnection::receive_bytes(std::span<std::byte> bytes, std::string_view command,
                                                Deadline deadline) {
  // Succeeds only once the whole span is filled; after an error its contents may be partly
  // written.
  while (!bytes.empty()) {
    // The span is not empty here, so a result of 0 means the peer closed the stream. errno has a
    // meaning only after a negative result, which is why 0 is tested first below.
    const ssize_t got = ::recv(socket_.get(), bytes.data(), bytes.size(), 0);
    if (got > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(got));
      continue;
    }
    // A peer that closed with our request unread resets the connection: closed all the same.
    if (got == 0 || errno == ECONNRESET || errno == EPIPE) {
      return core::fail(failure(fmt::format("closed the connection before answering {}", command)));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return core::fail(failure(fmt::format("broke the connection during {}: {}", command,
                                            platform::os_error(errno).message())));
    }
    auto ready = wait_for(socket_.get(), POLLIN, deadline);
    if (!ready) return core::fail(failure(fmt::format("cannot be read from: {}", ready.error().message())));
    if (!*ready) return core::fail(failure(fmt::format("did not answer {} within {}", command, seconds_text(timeout_))));
  }
  return {};
}

core::Result<void> RpcConnection::send_request(std::uint8_t command, std::string_view name,
                                               std::span<const std::byte> payload, Deadline deadline) {
  // GET_DEVICE_MEMORY, for example, sends the byte 11, the number 4 in eight bytes and the four
  // bytes of the device index: 13 bytes in all.
  Bytes header;
  header.u8(command).u64(payload.size());
  if (auto sent = send_bytes(header.view(), name, deadline); !sent) return sent;
  return send_bytes(payload, name, deadline);
}

// The size is returned as the server stated it; callers compare it with what they expect before
// they read further.
core::Result<std::uint64_t> RpcConnection::receive_size(std::string_view name, Deadline deadline) {
  std::array<std::byte, 8> size{};
  if (auto got = receive_bytes(size, name, deadline); !got) return core::fail(got.error());
  return read_le(size, 0, 8);
}

core::Result<void> RpcConnection::exchange(std::uint8_t command, std::string_view name,
                                           std::span<const std::byte> payload, std::span<std::byte> reply) {
  // One deadline covers both the request and the reply. `reply` must be exactly as long as the
  // command's fixed reply, since its length is what the announced size is held against.
  const Deadline until = deadline();
  if (auto sent = send_request(command, name, payload, until); !sent) return sent;
  auto size = receive_size(name, until);
  if (!size) return core::fail(size.error());
  // A reply of another size is outside the protocol; its bytes are never read, let alone
  // allocated for.
  if (*size != reply.size()) {
    return core::fail(failure(fmt::format("answered {} with {} bytes, not {}: outside protocol {}.{}", name, *size,
                                          reply.size(), kRpcProtocolMajor, kRpcProtocolMinor)));
  }
  return receive_bytes(reply, name, until);
}

core::Result<RpcVersion> RpcConnection::hello() {
  // Capabilities all zero: no transport upgrade, the plain TCP stream throughout.
  Bytes request;
  request.zeros(kConnCapsBytes);
  const Deadline until = deadline();
  if (auto sent = send_request(kHello, "HELLO", request.view(), until); !sent) return core::fail(sent.error());
  auto size = receive_size("HELLO", until);
  if (!size) return core::fail(size.error());
  if (*size != kHelloReplyBytes && *size != kEarlierHelloReplyBytes) {
    return core::fail(failure(fmt::format("answered HELLO with {} bytes, not {}: not an RPC server of protocol {}",
                                          *size, kHelloReplyBytes, kRpcProtocolMajor)));
  }
  // Room for the longer greeting; the size check above keeps `first(*size)` within it. Both forms
  // begin with the three version bytes, and whatever follows them is ignored.
  std::array<std::byte, kHelloReplyBytes> reply{};
  if (auto got = receive_bytes(std::span(reply).first(*size), "HELLO", until); !got) return core::fail(got.error());
  return RpcVersion{std::to_integer<std::uint8_t>(reply[0]), std::to_integer<std::uint8_t>(reply[1]),
                    std::to_integer<std::uint8_t>(reply[2])};
}

core::Result<std::uint32_t> RpcConnection::device_count() {
  std::array<std::byte, 4> reply{};
  if (auto done = exchange(kDeviceCount, "DEVICE_COUNT", {}, reply); !done) return core::fail(done.error());
  return static_cast<std::uint32_t>(read_le(reply, 0, 4));
}

// The reply is two 8-byte figures, at offsets 0 and 8.
core::Result<RpcDevice> RpcConnection::device_memory(std::uint32_t device) {
  Bytes request;
  request.u32(device);
  std::array<std::byte, 16> reply{};
  if (auto done = exchange(kGetDeviceMemory, "GET_DEVICE_MEMORY", request.view(), reply); !done) {
    return core::fail(done.error());
  }
  return RpcDevice{read_le(reply, 0, 8), read_le(reply, 8, 8)};
}

core::Result<RpcBuffer> RpcConnection::alloc_buffer(std::uint32_t device, std::uint64_t size) {
  Bytes request;
  request.u32(device).u64(size);
  std::array<std::byte, 16> reply{};
  if (auto done = exchange(kAllocBuffer, "ALLOC_BUFFER", request.view(), reply); !done) return core::fail(done.error());
  // The size is the server's figure, not the one asked for, and `set_tensor` checks against it. A
  // zero handle is still returned as a value, so callers have to test for it.
  return RpcBuffer{read_le(reply, 0, 8), read_le(reply, 8, 8)};
}

// The result is an address in the server's memory: here it is only a number, to be handed back as
// the `base` of `set_tensor`.
core::Result<std::uint64_t> RpcConnection::buffer_base(std::uint64_t remote_ptr) {
  Bytes request;
  request.u64(remote_ptr);
  std::array<std::byte, 8> reply{};
  if (auto done = exchange(kBufferGetBase, "BUFFER_GET_BASE", request.view(), reply); !done) {
    return core::fail(done.error());
  }
  return read_le(reply, 0, 8);
}

core::Result<void> RpcConnection::set_tensor(const RpcBuffer& buffer, std::uint64_t base,
                                             std::span<const std::byte> data) {
  const std::uint64_t bytes = data.size();
  // The server asserts (and dies) on a tensor outside its buffer: refuse one here instead.
  if (bytes == 0 || bytes % 4 != 0 || bytes / 4 > UINT32_MAX || bytes > buffer.size ||
      base > UINT64_MAX - bytes) {
    return core::fail(fmt::format("a tensor of {} bytes does not fit the buffer of {} bytes on the RPC server {}",
                                  bytes, buffer.size, endpoint_));
  }
  // 64 bytes make 16 floats.
  const auto elements = static_cast<std::uint32_t>(bytes / 4);
  const auto row = static_cast<std::uint32_t>(bytes);
  Bytes header;
  header.u64(1)                           // id
      .u32(kTypeF32)
      .u64(buffer.remote_ptr)
      .u32(elements).u32(1).u32(1).u32(1)  // ne: one row of floats
      .u32(4).u32(row).u32(row).u32(row)   // nb: contiguous, so the tensor is exactly `bytes`
      .u32(0)                              // op: none
      .zeros(64)                           // op_params
      .u32(0)                              // flags
      .zeros(8 * 10)                       // src
      .u64(0)                              // view_src
      .u64(0)                              // view_offs
      .u64(base)                           // data: the buffer's start
      .zeros(64)                           // name
      .u32(0)                              // use_count
      .u8(0)                               // not to be kept in the server's file cache
      .u64(0);                             // offset into the tensor
  static_assert(kTensorBytes + 1 + 8 == 305);
  const Deadline until = deadline();
  Bytes frame;
  // The size counts everything after this frame: 64 bytes of data give 296 + 1 + 8 + 64 = 369. The
  // frame is built here, not in `send_request`, because the payload goes out in two pieces, which
  // spares copying the data behind the header.
  frame.u8(kSetTensor).u64(kTensorBytes + 1 + 8 + bytes);
  if (auto sent = send_bytes(frame.view(), "SET_TENSOR", until); !sent) return sent;
  if (auto sent = send_bytes(header.view(), "SET_TENSOR", until); !sent) return sent;
  return send_bytes(data, "SET_TENSOR", until);
}

core::Result<void> RpcConnection::free_buffer(std::uint64_t remote_ptr) {
  Bytes request;
  request.u64(remote_ptr);
  // Returns once the request is sent. Waiting for a reply size here would last until the deadline,
  // as none comes.
  return send_request(kFreeBuffer, "FREE_BUFFER", request.view(), deadline());
}

}  // namespace quenrith::hardware
