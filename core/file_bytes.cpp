#include "core/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "core/unique_fd.hpp"

namespace quilmora {
namespace {

std::string system_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

Result<int, std::string> open_for_reading(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return fail(system_text(errno));
  }
  return fd;
}

// Appends everything from the current offset to the end; keeps only the last
// `keep` bytes as it goes, so an endless or oversized stream stays bounded.
Result<void, std::string> read_rest(int fd, std::string& out, std::size_t keep) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(system_text(errno));
    }
    if (got == 0) {
      return {};
    }
    out.append(buffer, static_cast<std::size_t>(got));
    if (out.size() > keep + sizeof buffer) {
      out.erase(0, out.size() - keep);
    }
  }
}

// The last `count` bytes of `path`: a regular file is read from there on
// only, anything else (a pipe, a device) to its end.
Result<std::string, std::string> read_last_bytes(const std::filesystem::path& path,
                                                 std::size_t count) {
  auto opened = open_for_reading(path);
  if (!opened) {
    return fail(opened.error());
  }
  UniqueFd fd(*opened);
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) {
    return fail(system_text(errno));
  }
  if (S_ISDIR(info.st_mode)) {
    return fail(system_text(EISDIR));
  }
  std::string out;
  if (S_ISREG(info.st_mode)) {
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > count) {
      if (lseek(fd.get(), static_cast<off_t>(size - count), SEEK_SET) < 0) {
        return fail(system_text(errno));
      }
    }
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, count)));
  }
  if (auto done = read_rest(fd.get(), out, count); !done) {
    return fail(done.error());
  }
  if (out.size() > count) {
    out.erase(0, out.size() - count);
  }
  return out;
}

}  // namespace

Result<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  return read_last_bytes(path, std::string::npos / 2);
}

Result<std::string, std::string> read_file_tail_bytes(const std::filesystem::path& path,
                                                      std::size_t count) {
  return read_last_bytes(path, count);
}

}  // namespace quilmora
