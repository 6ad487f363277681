// The durable flush: the drive-cache flush where the system has one, else
// fsync, whose own failure is the one reported.

#include "core/durable_flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace quilmora {
namespace {

int drive_flush_done(int) noexcept {
  return 0;
}
int drive_flush_missing(int) noexcept {
  errno = ENOTSUP;
  return -1;
}
int drive_flush_failing(int) noexcept {
  errno = EIO;
  return -1;
}

TEST(DurableFlush, FallsBackToFsyncWhenTheDriveFlushIsRefused) {
  using testing::TempDir;
  using testing::write_file;
  TempDir dir;
  write_file(dir / "file", "data");
  const int file = open((dir / "file").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(file, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // What fsync itself says of a pipe (EINVAL here).
  ASSERT_NE(::fsync(pipe_fds[0]), 0);
  const int pipe_fsync_errno = errno;

  const struct {
    const char* name;
    int fd;
    int (*drive_flush)(int) noexcept;
    int expected_errno;  // 0: success
  } cases[] = {
      {"drive flush done", file, &drive_flush_done, 0},
      {"no drive flush: fsync", file, &drive_flush_missing, 0},
      {"drive flush failed: fsync decides", file, &drive_flush_failing, 0},
      // A pipe cannot be flushed at all: fsync's own failure is reported.
      {"nothing to flush", pipe_fds[0], &drive_flush_missing, pipe_fsync_errno},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    const int result = durable_flush_with(c.fd, c.drive_flush);
    EXPECT_EQ(result, c.expected_errno == 0 ? 0 : -1);
    if (c.expected_errno != 0) {
      EXPECT_EQ(errno, c.expected_errno);
    }
  }
  // The running system's own drive flush, or its fallback.
  EXPECT_EQ(durable_flush(file), 0) << std::strerror(errno);
  close(file);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
}  // namespace quilmora
