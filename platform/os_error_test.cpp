/*
 * Pins the text of os_error in two ways: against fixed strings for common error numbers, and
 * against the standard error categories for a wider set. The fixed strings are the C library's
 * English descriptions.
 */
#include "platform/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace quenrith::platform {
namespace {

TEST(OsError, IsTheSystemDescriptionAlone) {
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
      {EISDIR, "Is a directory"},
      {ECHILD, "No child processes"},
  };
  for (const auto& [error_number, text] : cases) {
    const core::Error error = os_error(error_number);
    EXPECT_EQ(error.message(), text);
    // No cause is attached, so callers can add context over a single plain message.
    EXPECT_EQ(error.cause(), nullptr);
  }
}

// Messages were once built through the standard error categories; the texts must not change.
TEST(OsError, MatchesTheStandardErrorCategories) {
  // Besides ordinary errors the list includes 0 and 4095, so that success and a number without a
  // description must agree too.
  for (const int error_number : {EPERM, ENOENT, EINTR, EIO, EBADF, EAGAIN, ENOMEM, EEXIST, ENOTDIR, EINVAL,
                                  ENOSPC, EPIPE, ENAMETOOLONG, ELOOP, 0, 4095}) {
    SCOPED_TRACE(error_number);
    EXPECT_EQ(os_error(error_number).message(), std::system_category().message(error_number));
    EXPECT_EQ(os_error(error_number).message(), std::generic_category().message(error_number));
  }
}

}  // namespace
}  // namespace quenrith::platform
