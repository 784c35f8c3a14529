/*
 * Checks digests against known values, and checks that hashing a file in pieces agrees with
 * hashing the same bytes in memory.
 */
#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/kit/temp_dir.hpp"

namespace quenrith::platform {
namespace {

TEST(Sha256, PublishedTestVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, AFileReadInPiecesDigestsAsItsBytes) {
  quenrith::testing::TempDir dir;
  // Larger than one read, so the pieces are joined.
  const std::string content = std::string(1'500'000, 'a') + "tail";
  // The content is 1,500,004 bytes and the read buffer 1,048,576, so at least two updates are
  // needed; dropping the last piece would change the digest.
  const auto file = dir.write("model.bin", content);
  EXPECT_EQ(sha256_file_hex(file), sha256_hex(content));
  EXPECT_EQ(sha256_file_hex(dir.path() / "missing.bin"), std::nullopt);
}

}  // namespace
}  // namespace quenrith::platform
