#pragma once
// One owner for a POSIX file descriptor, used wherever the launcher reads or
// writes files below the standard library.
//
// Thread-safe as far as the descriptor is: an instance is not shared.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "core/result.hpp"

namespace quilmora {

// Owns one open file descriptor (or none: -1) and closes it on destruction.
// Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() { (void)close(); }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      (void)close();
      m_fd = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

  // Writes all of `bytes` at the current offset, retrying short writes and
  // interruptions. On failure the errno value; part of `bytes` may then have
  // been written.
  Result<void, int> write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) {
          continue;
        }
        return fail(errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }

  // Closes now and returns close(2)'s result (0 when nothing was open): on
  // some file systems a late write error shows up only here.
  int close() {
    const int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int m_fd = -1;
};

}  // namespace quilmora
