/*
 * Checks the --rpc list parser and the text form of an endpoint against tables of cases, without
 * any network. Good lists must give their endpoints in order, bad ones an exact message, and an
 * endpoint's text must parse back to an equal endpoint.
 */
#include <gtest/gtest.h>

#include "hardware/rpc/rpc_machines.hpp"

namespace quenrith::hardware {
namespace {

// Covers both ends of the port range, 1 and 65535, an IPv6 zone kept in the host, and one host on
// two ports, which does not count as a repeat.
TEST(ParseRpcEndpoints, GoodListsGiveTheirServersInOrder) {
  const struct {
    const char* list;
    std::vector<RpcEndpoint> endpoints;
  } cases[] = {
      {"127.0.0.1:50052", {{"127.0.0.1", 50052}}},
      {"gpu-box.local:1,10.0.0.2:65535", {{"gpu-box.local", 1}, {"10.0.0.2", 65535}}},
      {"[::1]:50052", {{"::1", 50052}}},
      {"[fe80::1%eth0]:7,host_2:8", {{"fe80::1%eth0", 7}, {"host_2", 8}}},
      {"a:1,a:2", {{"a", 1}, {"a", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    const auto parsed = parse_rpc_endpoints(c.list);
    // ASSERT leaves the test at the first list refused, because the next line dereferences the
    // result.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, c.endpoints);
  }
}

TEST(ParseRpcEndpoints, BadEntriesAreNamedWithWhatIsWrong) {
  const struct {
    const char* list;
    const char* message;
  } cases[] = {
      {"", "--rpc : no server named (HOST:PORT,HOST:PORT,...)"},
      {"10.0.0.2", "--rpc 10.0.0.2: no port (HOST:PORT)"},
      {"10.0.0.2:", "--rpc 10.0.0.2:: no port (HOST:PORT)"},
      {"10.0.0.2:0", "--rpc 10.0.0.2:0: port 0 is not from 1 to 65535"},
      {"10.0.0.2:65536", "--rpc 10.0.0.2:65536: port 65536 is not from 1 to 65535"},
      {"10.0.0.2:99999999999", "--rpc 10.0.0.2:99999999999: port 99999999999 is not from 1 to 65535"},
      {"10.0.0.2:+80", "--rpc 10.0.0.2:+80: port +80 is not from 1 to 65535"},
      {"10.0.0.2:-1", "--rpc 10.0.0.2:-1: port -1 is not from 1 to 65535"},
      {"10.0.0.2:8O", "--rpc 10.0.0.2:8O: port 8O is not from 1 to 65535"},
      {":50052", "--rpc :50052: no host"},
      {"[]:50052", "--rpc []:50052: no host"},
      {"::1:50052", "--rpc ::1:50052: an IPv6 address goes in brackets: [ADDRESS]:PORT"},
      {"[::1:50052", "--rpc [::1:50052: an IPv6 address opened with [ is never closed with ]"},
      {"[::1]50052", "--rpc [::1]50052: no port after the address (HOST:PORT)"},
      {"[gpu-box]:50052", "--rpc [gpu-box]:50052: gpu-box is not an IPv6 address"},
      {"http://a:1", "--rpc http://a:1: an IPv6 address goes in brackets: [ADDRESS]:PORT"},
      {"a b:1", "--rpc a b:1: a b is not a host name or address"},
      {"a:1,,b:2", "--rpc a:1,,b:2: an empty entry"},
      {"a:1,", "--rpc a:1,: an empty entry"},
      {"a:1,b:2,a:1", "--rpc a:1: named twice"},
      {"GPU-box:1,gpu-box:1", "--rpc gpu-box:1: named twice"},
      {"[::1]:5,[::1]:5", "--rpc [::1]:5: named twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    const auto parsed = parse_rpc_endpoints(c.list);
    ASSERT_FALSE(parsed.has_value());
    // The whole message is compared, so rewording an error in the parser means changing this table
    // too.
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

// The endpoints are built directly, so text() is checked by itself before the parser reads its
// output.
TEST(RpcEndpointText, IsWhatTheToolsTakeAndParsesBackToTheSameServer) {
  const struct {
    RpcEndpoint endpoint;
    const char* text;
  } cases[] = {
      {{"127.0.0.1", 50052}, "127.0.0.1:50052"},
      {{"gpu-box.local", 1}, "gpu-box.local:1"},
      {{"::1", 65535}, "[::1]:65535"},
      {{"2001:db8::7", 80}, "[2001:db8::7]:80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.endpoint.text(), c.text);
    const auto back = parse_rpc_endpoints(c.endpoint.text());
    ASSERT_TRUE(back.has_value()) << c.text;
    // Equality covers host and port exactly, letter case included.
    EXPECT_EQ(*back, std::vector<RpcEndpoint>{c.endpoint});
  }
}

}  // namespace
}  // namespace quenrith::hardware
