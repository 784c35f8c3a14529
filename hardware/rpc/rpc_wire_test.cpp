#include "hardware/rpc/rpc_wire.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "hardware/rpc/testing/rpc_servers.hpp"

namespace quenrith::hardware {
namespace {

using namespace std::chrono_literals;

// The server dies on a tensor outside its buffer, so one that could be is never sent: the
// connection refuses it, and stays usable.
TEST(RpcConnectionSetTensor, ATensorThatCouldLieOutsideItsBufferIsNeverSent) {
  testing::StandInRpcServer server("ok");
  ASSERT_NE(server.port(), 0);
  auto connection = RpcConnection::open(RpcEndpoint{"127.0.0.1", server.port()}, 5s);
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  ASSERT_TRUE(connection->hello().has_value());
  const auto buffer = connection->alloc_buffer(0, 64);
  ASSERT_TRUE(buffer.has_value());
  const auto base = connection->buffer_base(buffer->remote_ptr);
  ASSERT_TRUE(base.has_value());
  // As long as the largest case, since `first(c.bytes)` must stay within it.
  const std::vector<std::byte> data(128);
  // Each case trips a different condition: 128 > 64, 6 % 4 = 2, a length of zero, and an end that
  // would wrap past 2^64.
  const struct {
    RpcBuffer buffer;
    std::uint64_t base;
    std::size_t bytes;
    const char* what;
  } cases[] = {
      {*buffer, *base, 128, "more bytes than the buffer holds"},
      {*buffer, *base, 6, "not a whole number of floats"},
      {*buffer, *base, 0, "nothing"},
      {*buffer, UINT64_MAX - 8, 16, "an end beyond the address space"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(connection->set_tensor(c.buffer, c.base, std::span(data).first(c.bytes)).has_value()) << c.what;
  }
  // An exact fit, 64 bytes in 64, is allowed.
  ASSERT_TRUE(connection->set_tensor(*buffer, *base, std::span(data).first(64)).has_value());
  // SET_TENSOR has no reply, so this answer shows the stream is still aligned.
  EXPECT_EQ(connection->device_count(), 1u);
  ASSERT_TRUE(connection->free_buffer(buffer->remote_ptr).has_value());
  EXPECT_EQ(connection->device_count(), 1u);
  const std::string log = server.log();
  EXPECT_NE(log.find("SET_TENSOR 64\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("SET_TENSOR 64\n"), log.rfind("SET_TENSOR")) << "a refused tensor was sent:\n" << log;
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace quenrith::hardware
