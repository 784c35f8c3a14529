#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "hardware/rpc/rpc_machines.hpp"
#include "hardware/rpc/rpc_network_record.hpp"
#include "hardware/rpc/testing/rpc_servers.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::hardware {
namespace {

using namespace std::chrono_literals;
using testing::StandInRpcServer;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kGiB = 1ull << 30;

RpcEndpoint local(std::uint16_t port) { return RpcEndpoint{"127.0.0.1", port}; }

core::Result<std::vector<RpcMachine>> survey(const std::vector<RpcEndpoint>& endpoints, RpcSurveyOptions options = {}) {
  return survey_rpc_machines(endpoints, options);
}

// Sets only the deadline; with no record folder, such a survey touches no files.
RpcSurveyOptions within(std::chrono::milliseconds timeout) {
  RpcSurveyOptions options;
  options.timeout = timeout;
  return options;
}

// Lets a check compare texts even when the survey unexpectedly succeeds, since error() is read
// only on failure.
std::string text_of(const core::Result<std::vector<RpcMachine>>& surveyed) {
  return surveyed ? std::string("no error") : surveyed.error().chain_text();
}

TEST(SurveyRpcMachines, AServerAnsweringAsProtocolSevenGivesItsDevicesAndItsNetwork) {
  // Two servers with different devices show that each result belongs to its own endpoint and that
  // results keep the order of the request.
  StandInRpcServer two("ok", {"QUENRITH_RPC_STAND_IN_DEVICES=2"});
  StandInRpcServer one("ok", {"QUENRITH_RPC_STAND_IN_MEMORY=1000000000,3000000000"});
  ASSERT_NE(two.port(), 0);
  ASSERT_NE(one.port(), 0);
  const auto surveyed = survey({local(two.port()), local(one.port())});
  ASSERT_TRUE(surveyed.has_value()) << surveyed.error().chain_text();
  ASSERT_EQ(surveyed->size(), 2u);

  const RpcMachine& first = (*surveyed)[0];
  EXPECT_EQ(first.endpoint, local(two.port()));
  EXPECT_EQ(first.protocol, "7.0.0");
  ASSERT_EQ(first.devices.size(), 2u);
  for (const RpcDevice& device : first.devices) {
    EXPECT_EQ(device.free_bytes, 4 * kGiB);
    EXPECT_EQ(device.total_bytes, 8 * kGiB);
  }
  EXPECT_GT(first.network.round_trip_ms, 0.0);
  EXPECT_LT(first.network.round_trip_ms, 1000.0);
  // Loopback through a Python server: well above a modem, well below memory's speed.
  EXPECT_GT(first.network.throughput_mb_per_s, 1.0);
  EXPECT_LT(first.network.throughput_mb_per_s, 1e5);
  // The length of "YYYY-MM-DDTHH:MM:SSZ"; the survey fills this in after the measurement, which
  // leaves it empty.
  EXPECT_EQ(first.network.measured_at.size(), 20u);
  EXPECT_FALSE(first.network_kept);  // no record folder: measured each call

  const RpcMachine& second = (*surveyed)[1];
  ASSERT_EQ(second.devices.size(), 1u);
  EXPECT_EQ(second.devices[0].free_bytes, 1'000'000'000u);
  EXPECT_EQ(second.devices[0].total_bytes, 3'000'000'000u);
  // A quarter of 1 GB free is beyond the 32 MiB most, so the whole 32 MiB buffer was filled.
  const std::string log = one.log_after_closing(1);
  EXPECT_NE(log.find("ALLOC_BUFFER\n"), std::string::npos) << log;
  // 1,000,000,000 / 4 is 250,000,000, so the cap of 33,554,432 bytes applies, and the growth ends
  // with a tensor of that size.
  EXPECT_NE(log.find("SET_TENSOR 33554432\n"), std::string::npos) << log;
  EXPECT_NE(log.find("FREE_BUFFER\n"), std::string::npos) << log;
  EXPECT_NE(log.find("closed 0\n"), std::string::npos) << "a buffer left behind:\n" << log;
  // Being surveyed must not bring a server down.
  EXPECT_TRUE(one.running() && two.running());
}

// Over a link of 100 MB/s a 16 MiB transfer takes 168 ms, past the 100 ms that ends the growth:
// the buffer's whole 32 MiB is never sent, and the figure is the link's, not the growth's first
// steps'. A busy machine only takes the data in slower.
TEST(SurveyRpcMachines, ThroughputIsTheLinksOnceATransferTakesLongEnough) {
  StandInRpcServer server("ok", {"QUENRITH_RPC_STAND_IN_MB_PER_S=100"});
  ASSERT_NE(server.port(), 0);
  const auto surveyed = survey({local(server.port())});
  ASSERT_TRUE(surveyed.has_value()) << surveyed.error().chain_text();
  // The limits are uneven on purpose of the check: little can make a 100 MB/s link look faster,
  // while a loaded machine can make it look much slower.
  EXPECT_LE(surveyed->front().network.throughput_mb_per_s, 110.0);
  EXPECT_GE(surveyed->front().network.throughput_mb_per_s, 25.0);
  const std::string log = server.log_after_closing(1);
  // The sizes sent are 1 MiB (about 10 ms), 4 MiB (42 ms) and 16 MiB (168 ms), where growth stops.
  EXPECT_EQ(log.find("SET_TENSOR 33554432"), std::string::npos) << log;
  EXPECT_NE(log.find("closed 0\n"), std::string::npos) << "a buffer left behind:\n" << log;
}

// Every way a server fails the survey is an error naming it, within the deadline.
TEST(SurveyRpcMachines, AServerOutsideTheProtocolIsAnErrorNamingIt) {
  // The memory rows each break a different rule of ask_devices. 17179869184 of 8589934592 is more
  // free than total; 9223372036854775808 is 2^63, above the limit of 2^50 though free equals
  // total; 0 of 0 is no memory at all. Both device counts fall outside 1 to 1024. The last row
  // passes ask_devices and fails only in measuring, as a quarter of 1,000,000 bytes is under 1
  // MiB.
  const struct {
    const char* mode;
    std::vector<std::string> environment;
    const char* message;  // after "the RPC server 127.0.0.1:{port} "
  } cases[] = {
      {"stall", {}, "did not answer HELLO within 0.4 s"},
      {"close", {}, "closed the connection before answering DEVICE_COUNT"},
      {"old-protocol", {}, "speaks protocol 3.0.0; this build's tools speak 7.0.x"},
      {"huge-reply", {}, "answered DEVICE_COUNT with 4611686018427387904 bytes, not 4: outside protocol 7.0"},
      {"absurd-memory", {}, "reports implausible memory: device 0 has 17179869184 bytes free of 8589934592"},
      {"ok", {"QUENRITH_RPC_STAND_IN_MEMORY=9223372036854775808,9223372036854775808"},
       "reports implausible memory: device 0 has 9223372036854775808 bytes free of 9223372036854775808"},
      {"ok", {"QUENRITH_RPC_STAND_IN_MEMORY=0,0"}, "reports implausible memory: device 0 has 0 bytes free of 0"},
      {"ok", {"QUENRITH_RPC_STAND_IN_DEVICES=0"}, "reports 0 devices"},
      {"ok", {"QUENRITH_RPC_STAND_IN_DEVICES=4294967295"}, "reports 4294967295 devices"},
      {"ok", {"QUENRITH_RPC_STAND_IN_MEMORY=1000000,8000000"},
       "has too little free memory (1000000 bytes) to measure the network"},
  };
  for (const auto& c : cases) {
    // Several rows share the mode "ok", so for those the message in a failed check tells which row
    // it was.
    SCOPED_TRACE(c.mode);
    StandInRpcServer server(c.mode, c.environment);
    ASSERT_NE(server.port(), 0);
    const auto started = Clock::now();
    // Only the stalling server waits out the deadline: the others answer at once, and a busy
    // machine gets the default's time to let them.
    const auto surveyed = survey({local(server.port())}, within(c.mode == std::string("stall") ? 400ms : 10s));
    // Half the 10 s deadline, so a server that should answer at once but is waited for until the
    // deadline fails here.
    EXPECT_LT(Clock::now() - started, 5s);
    ASSERT_FALSE(surveyed.has_value());
    // The whole message is compared, so rewording an error in the survey, the measurement or the
    // connection means changing the table too.
    EXPECT_EQ(surveyed.error().message(), fmt::format("the RPC server 127.0.0.1:{} {}", server.port(), c.message));
  }
}

TEST(SurveyRpcMachines, APortNobodyListensOnIsAnErrorNamingIt) {
  const std::uint16_t port = testing::unused_port();
  const auto surveyed = survey({local(port)}, within(2s));
  // "Connection refused" is the system's own text for the failed connect, which the error carries
  // after the endpoint.
  EXPECT_EQ(text_of(surveyed), fmt::format("the RPC server 127.0.0.1:{} cannot be reached: Connection refused", port));
}

TEST(SurveyRpcMachines, AnAddressThatNeverAnswersTheConnectionIsAnErrorWithinTheDeadline) {
  // A documentation address (TEST-NET-1): never routed, so the connection neither opens nor is
  // refused; where the machine has no route at all it fails at once, which names it too.
  const auto started = Clock::now();
  const auto surveyed = survey({RpcEndpoint{"192.0.2.1", 50052}}, within(300ms));
  // Far looser than the 300 ms deadline, to allow for a busy machine, yet short enough to catch a
  // connect that ignores the deadline.
  EXPECT_LT(Clock::now() - started, 5s);
  ASSERT_FALSE(surveyed.has_value());
  // Only the start is compared, because the reason after it depends on the machine's routes.
  EXPECT_TRUE(surveyed.error().message().starts_with("the RPC server 192.0.2.1:50052 ")) << text_of(surveyed);
}

TEST(SurveyRpcMachines, TheFirstServerThatFailsFailsTheSurvey) {
  StandInRpcServer good("ok");
  StandInRpcServer old("old-protocol");
  ASSERT_NE(good.port(), 0);
  ASSERT_NE(old.port(), 0);
  // The good server comes first, so its finished result has to be dropped: the survey returns
  // every machine or an error, never a partial list.
  const auto surveyed = survey({local(good.port()), local(old.port())});
  ASSERT_FALSE(surveyed.has_value());
  EXPECT_NE(surveyed.error().message().find(local(old.port()).text()), std::string::npos);
}

// Gives each test its own running server and empty record folder, so logs and records start fresh.
// Tests call surveyed() once or more, then look at record() for what was kept and at transfers()
// for how often the network was measured.
class KeptNetworkCost : public ::testing::Test {
 protected:
  // A fatal failure here keeps GoogleTest from running the test body against a server that never
  // started.
  void SetUp() override { ASSERT_NE(server_.port(), 0); }

  RpcSurveyOptions options(bool measure_again = false) const {
    return RpcSurveyOptions{.record_dir = records_.path(), .measure_again = measure_again, .timeout = 5s};
  }
  RpcMachine surveyed(bool measure_again = false) const {
    auto machines = survey({local(server_.port())}, options(measure_again));
    // EXPECT, since ASSERT cannot be used in a function that returns a value; an empty machine is
    // returned so that the test can go on to its own checks.
    EXPECT_TRUE(machines.has_value()) << text_of(machines);
    return machines ? machines->front() : RpcMachine{};
  }
  // Built with the survey's own function, so a test looks at, or plants, exactly the file the
  // survey will use.
  std::filesystem::path record() const { return *network_record_file(records_.path(), local(server_.port())); }
  int transfers() const {
    const std::string log = server_.log();
    int count = 0;
    // Counts measurements, not tensors: each measurement allocates one buffer but sends several
    // SET_TENSOR commands into it. Searching on from `at + 1` keeps the same match from being
    // found twice.
    for (std::size_t at = log.find("ALLOC_BUFFER"); at != std::string::npos; at = log.find("ALLOC_BUFFER", at + 1)) {
      ++count;
    }
    return count;
  }

  StandInRpcServer server_{"ok"};
  quenrith::testing::TempDir records_;
};

TEST_F(KeptNetworkCost, IsMeasuredOnceAndReadBackWhileMemoryIsAskedEachCall) {
  const RpcMachine first = surveyed();
  EXPECT_FALSE(first.network_kept);
  ASSERT_TRUE(std::filesystem::is_regular_file(record()));
  const RpcMachine second = surveyed();
  EXPECT_TRUE(second.network_kept);
  // Exact equality, so the figures must come through the JSON file without losing a digit.
  EXPECT_EQ(second.network.round_trip_ms, first.network.round_trip_ms);
  EXPECT_EQ(second.network.throughput_mb_per_s, first.network.throughput_mb_per_s);
  EXPECT_EQ(second.network.measured_at, first.network.measured_at);
  EXPECT_EQ(second.devices.size(), 1u);
  // Two surveys but one allocation: the second took its cost from the record.
  EXPECT_EQ(transfers(), 1);
  const std::string log = server_.log();
  std::size_t memory_asked = 0;
  for (std::size_t at = log.find("GET_DEVICE_MEMORY"); at != std::string::npos; at = log.find("GET_DEVICE_MEMORY", at + 1)) {
    ++memory_asked;
  }
  // One device asked about in each of two surveys. Free memory changes, so it is never taken from
  // a record.
  EXPECT_EQ(memory_asked, 2u);
}

TEST_F(KeptNetworkCost, MeasureAgainIgnoresTheRecordAndReplacesIt) {
  const RpcMachine first = surveyed();
  const RpcMachine again = surveyed(true);
  EXPECT_FALSE(again.network_kept);
  // The first survey left a valid record, so a second allocation can only come from measure_again.
  EXPECT_EQ(transfers(), 2);
  const auto kept = load_network_record(record(), local(server_.port()), "7.0.0");
  ASSERT_TRUE(kept.has_value());
  // Matching the second survey's figures shows that the record was overwritten, not merely
  // bypassed.
  EXPECT_EQ(kept->round_trip_ms, again.network.round_trip_ms);
  EXPECT_EQ(kept->throughput_mb_per_s, again.network.throughput_mb_per_s);
}

// Whatever was planted or damaged, the survey measures again and keeps a good record.
TEST_F(KeptNetworkCost, ARecordNotToBeTrustedIsMeasuredAgain) {
  const std::string endpoint = local(server_.port()).text();
  // Builds a record that is valid unless an argument spoils it. The figures and the date are
  // pasted in as raw JSON, which is why the date carries its own quotes and can also be null or
  // the wrong type. An empty `who` means this test's server.
  const auto good = [&](std::string round_trip, std::string throughput, std::string at = "\"2026-12-01T10:00:00Z\"",
                        std::string who = "", std::string protocol = "7.0.0") {
    // Doubled braces are how fmt writes a literal brace; single ones take the arguments.
    return fmt::format(R"({{"endpoint":"{}","protocol":"{}","round_trip_ms":{},"throughput_mb_per_s":{},"measured_at":{}}})",
                       who.empty() ? endpoint : who, protocol, round_trip, throughput, at);
  };
  const struct {
    std::string contents;
    const char* what;
  } cases[] = {
      {"{\"endpoint\":", "cut short"},
      {"[]", "not an object"},
      {good("0.5", "900", "\"2026-12-01T10:00:00Z\"", "10.0.0.9:50052"), "another server's"},
      {good("0.5", "900", "\"2026-12-01T10:00:00Z\"", "", "6.0.0"), "another protocol's"},
      {good("-1", "900"), "a negative round trip"},
      {good("0.5", "1e300"), "an absurd throughput"},
      {good("0.5", "0"), "no throughput"},
      {good("0.5", "\"fast\""), "a figure that is no number"},
      {good("0.5", "900", "\"yesterday\""), "a date of another form"},
      {good("0.5", "900", "null"), "no date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Overwrites the good record that the previous case's survey left, so each case starts from
    // its own bad contents.
    records_.write(record().filename(), c.contents);
    const RpcMachine machine = surveyed();
    EXPECT_FALSE(machine.network_kept);
    // The refused contents must have been replaced by a record that loads, not left to be refused
    // again on the next call.
    EXPECT_TRUE(load_network_record(record(), local(server_.port()), "7.0.0").has_value());
  }
  // One measurement for each of the ten cases; a record wrongly accepted would leave the count
  // short.
  EXPECT_EQ(transfers(), static_cast<int>(std::size(cases)));
  // The good one planted last is read back as it was written.
  records_.write(record().filename(), good("0.5", "900"));
  const RpcMachine machine = surveyed();
  // Accepting the unspoiled template shows that the cases built from it were refused for their one
  // changed value.
  EXPECT_TRUE(machine.network_kept);
  EXPECT_EQ(machine.network.round_trip_ms, 0.5);
  EXPECT_EQ(machine.network.throughput_mb_per_s, 900.0);
  EXPECT_EQ(machine.network.measured_at, "2026-12-01T10:00:00Z");
}

TEST_F(KeptNetworkCost, ALinkInPlaceOfTheRecordIsNotFollowed) {
  // The target is a valid record for this very server, so if the link were followed the survey
  // would use it and network_kept would be true.
  const auto elsewhere = records_.write("elsewhere.json", fmt::format(
      R"({{"endpoint":"{}","protocol":"7.0.0","round_trip_ms":0.5,"throughput_mb_per_s":900,"measured_at":"2026-12-01T10:00:00Z"}})",
      local(server_.port()).text()));
  std::filesystem::create_symlink(elsewhere, record());
  EXPECT_FALSE(surveyed().network_kept);
}

}  // namespace
}  // namespace quenrith::hardware
