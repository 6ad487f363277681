/*
 * Pins the display text of launcher errors, the errno kept beside that text, and the Unix
 * timestamp taken from a replaceable clock.
 */
#include "core/launcher_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "core/clock.hpp"

namespace quilmora {
namespace {

TEST(LauncherError, DisplayTexts) {
  EXPECT_EQ(LauncherError::invalid_manifest("bad build").display(), "invalid manifest: bad build");
  EXPECT_EQ(LauncherError::signature_invalid().display(), "manifest signature is invalid");
  EXPECT_EQ(LauncherError::artifact_mismatch("mods/a.jar").display(),
            "artifact integrity mismatch: mods/a.jar");
  EXPECT_EQ(LauncherError::unsafe_url("http://x.example/").display(),
            "unsafe update URL: http://x.example/");
  EXPECT_EQ(LauncherError::io("disk full").display(), "disk full");
  EXPECT_EQ(LauncherError::json("missing key `a`").display(), "missing key `a`");
  EXPECT_EQ(LauncherError::database("database is locked").display(), "database is locked");
  // A context goes in front of the system's text, joined by a colon and a space.
  EXPECT_EQ(LauncherError::io_errno(ENOENT, "/x").display(), "/x: No such file or directory");
  EXPECT_EQ(LauncherError::io_errno(ENOENT).kind(), LauncherError::Kind::Io);
}

TEST(LauncherError, ErrnoTextNamesTheContextAndTheErrorKeepsItsNumber) {
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
  EXPECT_EQ(errno_text(EISDIR, "/data/session.json"), "/data/session.json: Is a directory");
  const LauncherError from_errno = LauncherError::io_errno(EACCES, "/x");
  EXPECT_EQ(from_errno.error_number(), EACCES);
  // The system text leaves out the context that display adds, so callers can match on it whatever
  // the path was.
  EXPECT_EQ(from_errno.system_text(), "Permission denied");
  EXPECT_EQ(from_errno.display(), "/x: Permission denied");
  const LauncherError plain = LauncherError::io("disk full");
  // An error built from plain text has no errno: its number is 0 and both of its texts are the
  // same.
  EXPECT_EQ(plain.error_number(), 0);
  EXPECT_EQ(plain.system_text(), "disk full");
}

TEST(UnixTimestamp, FollowsTheClockAndClampsBefore1970) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point at;
    const char* text;
  };
  // Fractions of a second are dropped, so 1500 ms gives "1". The last case lies 31536000 seconds
  // before 1970 and must give "0" without a minus sign.
  for (const Case& c : {Case{system_clock::time_point(seconds(1765800000)), "1765800000"},
                        Case{system_clock::time_point(milliseconds(1500)), "1"},
                        Case{system_clock::time_point(seconds(0)), "0"},
                        Case{system_clock::time_point(milliseconds(-500)), "0"},
                        Case{system_clock::time_point(-hours(24 * 365)), "0"}}) {
    set_wall_clock([&] { return c.at; });
    EXPECT_EQ(unix_timestamp(), c.text);
  }
  // Passing an empty function brings the real clock back. Left in place, the last lambda would
  // refer to a loop variable that no longer exists.
  set_wall_clock({});
  EXPECT_GT(std::stoll(unix_timestamp()), 1700000000);
}

}  // namespace
}  // namespace quilmora
