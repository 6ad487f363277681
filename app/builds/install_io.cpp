#include "app/builds/install_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/launcher_error.hpp"

namespace quilmora {

std::string os_error_text(int error_number, const std::filesystem::path& path) {
  return LauncherError::io_errno(error_number, path.string()).display();
}

Result<UniqueFd, std::string> create_for_writing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail(os_error_text(errno, path));
  }
  return UniqueFd(fd);
}

Result<void, std::string> write_all(const UniqueFd& file, const char* data, std::size_t size,
                                    const std::filesystem::path& path) {
  while (size > 0) {
    const ssize_t written = ::write(file.get(), data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(os_error_text(errno, path));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

Result<void, std::string> flush_to_disk(const UniqueFd& file, const std::filesystem::path& path) {
  if (::fsync(file.get()) != 0) {
    return fail(os_error_text(errno, path));
  }
  return {};
}

Result<void, std::string> make_directories(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) {
    return fail(path.string() + ": " + error.message());
  }
  return {};
}

}  // namespace quilmora
