#include "core/durable_flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quilmora {

int drive_cache_flush([[maybe_unused]] int fd) noexcept {
#ifdef F_FULLFSYNC
  return ::fcntl(fd, F_FULLFSYNC) == -1 ? -1 : 0;
#else
  errno = ENOTSUP;
  return -1;
#endif
}

int durable_flush_with(int fd, int (*drive_flush)(int) noexcept) noexcept {
  if (drive_flush(fd) == 0) {
    return 0;
  }
  // The file system has no drive flush (or refused it): fsync is the most it
  // offers, and its own failure is the one to report.
  return ::fsync(fd);
}

int durable_flush(int fd) noexcept {
  return durable_flush_with(fd, &drive_cache_flush);
}

}  // namespace quilmora
