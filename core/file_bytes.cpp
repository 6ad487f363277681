#include "core/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core/unique_fd.hpp"

namespace quilmora {
namespace {

constexpr std::size_t k_read_chunk = 65536;

// An open descriptor on `path` and what fstat says of it; a folder is
// refused here, since reading one fails differently on each system.
struct OpenFile {
  UniqueFd fd;
  struct stat info {};
};

CoreResult<OpenFile> open_for_reading(const std::filesystem::path& path) {
  OpenFile file;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return fail(LauncherError::io_errno(errno, path.string()));
  }
  file.fd = UniqueFd(fd);
  if (::fstat(file.fd.get(), &file.info) != 0) {
    return fail(LauncherError::io_errno(errno, path.string()));
  }
  if (S_ISDIR(file.info.st_mode)) {
    return fail(LauncherError::io_errno(EISDIR, path.string()));
  }
  return file;
}

// One read into `buffer`, retried when interrupted: the byte count, 0 at the
// end, or the errno value.
Result<std::size_t, int> read_some(const UniqueFd& fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, size);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return fail(errno);
    }
  }
}

}  // namespace

CoreResult<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t limit) {
  auto opened = open_for_reading(path);
  if (!opened) {
    return fail(std::move(opened).error());
  }
  const OpenFile& file = *opened;
  std::string out;
  if (S_ISREG(file.info.st_mode)) {
    const auto size = static_cast<std::uint64_t>(file.info.st_size);
    if (size > limit) {
      return fail(LauncherError::io_errno(EFBIG, path.string()));
    }
    out.reserve(static_cast<std::size_t>(size));
  }
  char buffer[k_read_chunk];
  for (;;) {
    auto got = read_some(file.fd, buffer, sizeof buffer);
    if (!got) {
      return fail(LauncherError::io_errno(got.error(), path.string()));
    }
    if (*got == 0) {
      return out;
    }
    // The file may grow while it is read, or be no regular file at all; the
    // bound holds regardless.
    if (*got > limit - out.size()) {
      return fail(LauncherError::io_errno(EFBIG, path.string()));
    }
    out.append(buffer, *got);
  }
}

CoreResult<std::string> read_file_tail_bytes(const std::filesystem::path& path, std::size_t count) {
  auto opened = open_for_reading(path);
  if (!opened) {
    return fail(std::move(opened).error());
  }
  const OpenFile& file = *opened;
  std::string out;
  if (S_ISREG(file.info.st_mode)) {
    const auto size = static_cast<std::uint64_t>(file.info.st_size);
    if (size > count && ::lseek(file.fd.get(), static_cast<off_t>(size - count), SEEK_SET) < 0) {
      return fail(LauncherError::io_errno(errno, path.string()));
    }
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, count)));
  }
  char buffer[k_read_chunk];
  for (;;) {
    auto got = read_some(file.fd, buffer, sizeof buffer);
    if (!got) {
      return fail(LauncherError::io_errno(got.error(), path.string()));
    }
    if (*got == 0) {
      break;
    }
    out.append(buffer, *got);
    // Only the tail is kept as it goes, so an endless stream stays bounded.
    if (out.size() > count + sizeof buffer) {
      out.erase(0, out.size() - count);
    }
  }
  if (out.size() > count) {
    out.erase(0, out.size() - count);
  }
  return out;
}

}  // namespace quilmora
