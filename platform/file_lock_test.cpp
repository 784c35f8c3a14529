/*
 * Walks one lock path through being held, waited for and released, then checks that a symbolic
 * link at that path is refused. The wait callback drives the first test: it fails the test where
 * no wait is expected, and ends the wait by requesting a stop where one is.
 */
#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <stop_token>

#include "platform/stop.hpp"
#include "tests/kit/temp_dir.hpp"

namespace quenrith::platform {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(FileLock, SecondHolderWaitsUntilTheFirstLetsGo) {
  TempDir dir;
  const fs::path file = dir.path() / "locks" / "model.lock";
  auto first = lock_file(file, [] { FAIL() << "nothing held the lock yet"; });
  ASSERT_TRUE(first.has_value()) << first.error().chain_text();

  // Told to wait, the second caller asks to stop instead, which must end the wait.
  std::stop_source stop;
  int waits = 0;
  {
    // The token is not an argument of lock_file; it applies through this scope, which closes
    // before the third attempt.
    ScopedStopToken scope(stop.get_token());
    auto second = lock_file(file, [&] {
      ++waits;
      stop.request_stop();
    }, std::chrono::milliseconds(1));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), kInterruptedMessage);
  }
  EXPECT_EQ(waits, 1);

  *first = FileLock();
  // Assigning an empty FileLock gave up the first lock, so this call must succeed without waiting.
  auto third = lock_file(file, [] { FAIL() << "the lock was let go"; });
  ASSERT_TRUE(third.has_value()) << third.error().chain_text();
  EXPECT_TRUE(third->held());
}

TEST(FileLock, RefusesALinkPlantedInItsPlace) {
  TempDir dir;
  const fs::path target = dir.write("elsewhere.txt", "keep");
  fs::create_symlink(target, dir.path() / "model.lock");
  auto lock = lock_file(dir.path() / "model.lock", [] {});
  ASSERT_FALSE(lock.has_value());
  EXPECT_NE(lock.error().message().find("model.lock"), std::string::npos) << lock.error().message();
}

}  // namespace
}  // namespace quenrith::platform
