/*
 * Runs the whole survey against a real rpc-server process on loopback and compares what it reports
 * with this machine's own memory. The program is looked up on PATH, started, surveyed once and
 * stopped before the results are checked. Where it is not installed the test is skipped, not
 * failed.
 */
#include <gtest/gtest.h>

#include "hardware/mem.hpp"
#include "hardware/rpc/rpc_machines.hpp"
#include "hardware/rpc/testing/rpc_servers.hpp"
#include "platform/path_lookup.hpp"

namespace quenrith::hardware {
namespace {

using namespace std::chrono_literals;

// llama.cpp's own rpc-server (built with dev/llama_cpp.sh), when it is on PATH.
TEST(SurveyRealRpcServer, GivesProtocolSevenThisMachinesMemoryAndItsLoopback) {
  const auto program = platform::find_in_path("rpc-server");
  if (!program) GTEST_SKIP() << "rpc-server is not on PATH (dev/llama_cpp.sh builds it)";
  testing::RealRpcServer server(*program);
  ASSERT_NE(server.port(), 0) << "rpc-server did not listen on localhost within half a minute";
  const RpcEndpoint endpoint{"127.0.0.1", server.port()};
  // Default options name no record folder, so the network is really measured here.
  const auto surveyed = survey_rpc_machines(std::vector{endpoint}, RpcSurveyOptions{});
  // The survey's result no longer needs the server, and the last check needs it gone.
  server.stop();
  ASSERT_TRUE(surveyed.has_value()) << surveyed.error().chain_text() << "\n" << server.output();
  const RpcMachine& machine = surveyed->front();
  EXPECT_EQ(machine.protocol, "7.0.0");
  // Fatal, because back() below must not be called on an empty list.
  ASSERT_GE(machine.devices.size(), 1u);
  // A CPU-only build serves this machine's memory as its one device.
  const double ram_mib = static_cast<double>(mem::detect().total_mb);
  const double total_mib = static_cast<double>(machine.devices.back().total_bytes) / (1 << 20);
  // Both sides are in MiB. The 5% leaves room for different ways of counting memory: a machine of
  // 16384 MiB may differ by about 819.
  EXPECT_NEAR(total_mib, ram_mib, 0.05 * ram_mib);
  EXPECT_GT(machine.network.round_trip_ms, 0.0);
  EXPECT_GT(machine.network.throughput_mb_per_s, 0.0);
  // The speeds depend on the machine, so they are only checked to be above zero and are printed
  // for a reader to judge.
  std::printf("rpc-server on localhost: %zu device(s), %llu of %llu bytes free; round trip %.4f ms, %.0f MB/s\n",
              machine.devices.size(), static_cast<unsigned long long>(machine.devices.back().free_bytes),
              static_cast<unsigned long long>(machine.devices.back().total_bytes), machine.network.round_trip_ms,
              machine.network.throughput_mb_per_s);
  // Stopped with its group: nothing listens there any more.
  EXPECT_FALSE(testing::accepts(server.port()));
}

}  // namespace
}  // namespace quenrith::hardware
