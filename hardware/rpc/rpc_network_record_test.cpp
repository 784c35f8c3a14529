/*
 * Checks the record functions directly on temporary files, with no server running. The cases cover
 * how a path is derived, what survives a write and a read, and which mismatches make a record
 * count as absent. The last one ties the clock's text to the form that loading demands.
 */
#include "hardware/rpc/rpc_network_record.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "platform/utc_now.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::hardware {
namespace {

const RpcEndpoint kServer{"10.0.0.2", 50052};

TEST(NetworkRecordFile, OneFilePerServerNamedByItsDigest) {
  const std::filesystem::path dir = "/records";
  const auto file = network_record_file(dir, kServer);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->parent_path(), dir);
  EXPECT_TRUE(std::regex_match(file->filename().string(), std::regex("network-[0-9a-f]{64}\\.json")));
  // The name must be the same on each call, or a kept record would never be found again; a change
  // of port or host alone must change it.
  EXPECT_EQ(network_record_file(dir, kServer), file);
  EXPECT_NE(network_record_file(dir, RpcEndpoint{"10.0.0.2", 50053}), file);
  EXPECT_NE(network_record_file(dir, RpcEndpoint{"10.0.0.3", 50052}), file);
}

TEST(NetworkRecord, WhatIsKeptIsReadBackForItsServerAndProtocolOnly) {
  quenrith::testing::TempDir dir;
  const auto file = dir.path() / "network.json";
  // 0.125 and 117.5 are exact in binary, so the equality checks below need no tolerance.
  const NetworkCost cost{0.125, 117.5, "2027-01-05T01:02:03Z"};
  ASSERT_TRUE(keep_network_record(file, kServer, "7.0.0", cost).has_value());
  const auto kept = load_network_record(file, kServer, "7.0.0");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->round_trip_ms, 0.125);
  EXPECT_EQ(kept->throughput_mb_per_s, 117.5);
  EXPECT_EQ(kept->measured_at, "2027-01-05T01:02:03Z");
  EXPECT_FALSE(load_network_record(file, RpcEndpoint{"10.0.0.2", 50053}, "7.0.0").has_value());
  // The protocol is compared as whole text, so even a different last number makes the record
  // stale.
  EXPECT_FALSE(load_network_record(file, kServer, "7.0.1").has_value());
  EXPECT_FALSE(load_network_record(dir.path() / "missing.json", kServer, "7.0.0").has_value());
}

TEST(NetworkRecord, AFileBeyondAnyRecordsSizeIsNotRead) {
  quenrith::testing::TempDir dir;
  // The JSON before the padding is a complete, matching record and trailing spaces are valid JSON,
  // so only the size, over 8192 bytes against a limit of 4096, can cause the refusal.
  const std::string padding(8192, ' ');
  const auto file = dir.write("network.json", R"({"endpoint":"10.0.0.2:50052","protocol":"7.0.0",)"
                                              R"("round_trip_ms":0.5,"throughput_mb_per_s":900,)"
                                              R"("measured_at":"2026-12-01T10:00:00Z"})" + padding);
  EXPECT_FALSE(load_network_record(file, kServer, "7.0.0").has_value());
}

TEST(UtcNowText, HasTheRecordsForm) {
  // If this form drifted from the one load_network_record accepts, each record would be refused on
  // reading and measured again.
  EXPECT_TRUE(std::regex_match(platform::utc_now_text(), std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z")));
}

}  // namespace
}  // namespace quenrith::hardware
