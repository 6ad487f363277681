/*
 * Reads a whole file into a string, and replaces a file's content by way of a temporary one; a
 * failed system call ends either with its errno. A write goes open, chmod, write, fsync, close,
 * rename, and the target's name is switched only after the new bytes are complete and flushed.
 */
#include "app/accounts/account_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/unique_fd.hpp"

namespace quilmora::account_io {

std::string system_error_text(int error_number) {
  return std::strerror(error_number);
}

Result<std::string, int> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return fail(errno);
  }
  std::string contents;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal that arrives before any byte was read is no failure; the read is repeated.
      if (errno == EINTR) {
        continue;
      }
      return fail(errno);
    }
    // Zero bytes means end of file, so an empty file yields an empty string, not an error.
    if (got == 0) {
      break;
    }
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  return contents;
}

Result<void, int> write_private_file_atomically(const std::filesystem::path& target,
                                                const std::filesystem::path& temporary,
                                                std::string_view contents) {
  // Not following a link keeps a planted session.json.tmp link from
  // redirecting the write into some other file.
  UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    return fail(errno);
  }
  // The creation mode only applies to a new file; an old one keeps its bits.
  if (::fchmod(fd.get(), 0600) != 0) {
    return fail(errno);
  }
  // write() may take fewer bytes than asked. Of 10000 bytes with 4096 accepted, the next round
  // sends 5904 from offset 4096.
  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t put = ::write(fd.get(), contents.data() + written, contents.size() - written);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(errno);
    }
    written += static_cast<std::size_t>(put);
  }
  if (::fsync(fd.get()) != 0) {
    return fail(errno);
  }
  // Closed by hand because an error reported at close must still stop the rename.
  if (fd.close() != 0) {
    return fail(errno);
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    return fail(errno);
  }
  return {};
}

}  // namespace quilmora::account_io
