/*
 * Opens files for writing and creates folders for an install, turning system errors into text that
 * names the path.
 */
#include "app/builds/install_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/launcher_error.hpp"

namespace quilmora {

Result<UniqueFd, std::string> create_for_writing(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail(errno_text(errno, path.string()));
  }
  return UniqueFd(fd);
}

Result<UniqueFd, std::string> open_for_appending(const std::filesystem::path& path,
                                                 std::uint64_t length) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    return fail(errno_text(errno, path.string()));
  }
  // Cuts off whatever follows the kept bytes. Without O_APPEND the position starts at 0, so the
  // seek is what keeps new data from overwriting them.
  if (::ftruncate(file.get(), static_cast<off_t>(length)) != 0 ||
      ::lseek(file.get(), 0, SEEK_END) < 0) {
    return fail(errno_text(errno, path.string()));
  }
  return file;
}

Result<void, std::string> make_directories(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) {
    return fail(errno_text(error.value(), path.string()));
  }
  return {};
}

}  // namespace quilmora
