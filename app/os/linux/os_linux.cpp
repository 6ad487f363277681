// The Linux answers to app/os/os_services.hpp.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "app/os/os_services.hpp"
#include "app/os/posix/portable.hpp"
#include "core/launcher_error.hpp"
#include "core/unique_fd.hpp"

namespace quilmora::os {

Result<std::filesystem::path, std::string> executable_path() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return fail(error.message());
  }
  return exe;
}

void set_close_on_exec_from(int lowest) noexcept {
  if (close_range(static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  // Kernels before 5.11.
  set_close_on_exec_by_loop(lowest);
}

int restrict_spawn_descriptors(posix_spawn_file_actions_t* actions, short* /*flags*/) noexcept {
  return posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

int open_cloexec_pipe(int fds[2]) noexcept {
  return pipe2(fds, O_CLOEXEC);
}

Result<void, std::string> flush_folder_tree(const std::filesystem::path& folder) {
  const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return fail(LauncherError::io_errno(errno, "cannot open " + folder.string()).display());
  }
  if (syncfs(fd.get()) != 0) {
    return fail(LauncherError::io_errno(errno, "cannot flush " + folder.string()).display());
  }
  return {};
}

SwapOutcome swap_folders_atomically(const std::filesystem::path& a, const std::filesystem::path& b,
                                    int* error_number) noexcept {
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
    return SwapOutcome::Swapped;
  }
  *error_number = errno;
  if (*error_number == EINVAL || *error_number == ENOSYS || *error_number == EOPNOTSUPP) {
    return SwapOutcome::Unsupported;
  }
  return SwapOutcome::Failed;
}

}  // namespace quilmora::os
