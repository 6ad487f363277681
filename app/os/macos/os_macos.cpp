// The macOS answers to app/os/os_services.hpp. There is no syncfs, pipe2,
// close_range or /proc here; each service uses Apple's own call or the
// portable way from app/os/posix.

#include <fcntl.h>
#include <mach-o/dyld.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/attr.h>
#include <sys/clonefile.h>
#include <sys/proc.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/os/os_services.hpp"
#include "app/os/posix/portable.hpp"
#include "core/launcher_error.hpp"
#include "core/unique_fd.hpp"

namespace quilmora::os {

Result<std::filesystem::path, std::string> executable_path() {
  std::uint32_t size = 1024;
  std::vector<char> buffer(size);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    // The buffer was too small: `size` now holds the length it needs.
    buffer.assign(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
      return fail(std::string("the executable's path is too long"));
    }
  }
  // The path may name a symbolic link or hold "..": the bundle is found from
  // the real file.
  const std::unique_ptr<char, decltype(&::free)> real(::realpath(buffer.data(), nullptr), &::free);
  if (!real) {
    return fail(LauncherError::io_errno(errno, buffer.data()).display());
  }
  return std::filesystem::path(real.get());
}

void set_close_on_exec_from(int lowest) noexcept {
  set_close_on_exec_by_loop(lowest);
}

int restrict_spawn_descriptors(posix_spawn_file_actions_t* /*actions*/, short* flags) noexcept {
  *flags = static_cast<short>(*flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
  return 0;
}

int open_cloexec_pipe(int fds[2]) noexcept {
  return open_pipe_then_set_cloexec(fds);
}

Result<void, std::string> flush_folder_tree(const std::filesystem::path& folder) {
  return flush_tree_file_by_file(folder);
}

Result<void, std::string> flush_written_files(const std::filesystem::path& folder,
                                              const std::set<std::filesystem::path>& files) {
  return flush_listed_files(folder, files);
}

void begin_writeback(int /*fd*/) noexcept {}

SwapOutcome swap_folders_atomically(const std::filesystem::path& a, const std::filesystem::path& b,
                                    int* error_number) noexcept {
  if (renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0) {
    return SwapOutcome::Swapped;
  }
  *error_number = errno;
  // HFS+ and other file systems without the swap refuse the flag.
  if (*error_number == ENOTSUP || *error_number == EOPNOTSUPP || *error_number == EINVAL) {
    return SwapOutcome::Unsupported;
  }
  return SwapOutcome::Failed;
}

Result<CopyKind, std::string> clone_file(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  // Opened first and cloned by descriptor, so a link at `from` gives its
  // target's content, never a copy of the link itself.
  const UniqueFd source(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) {
    return fail(LauncherError::io_errno(errno, from.string()).display());
  }
  if (unlink(to.c_str()) != 0 && errno != ENOENT) {
    return fail(LauncherError::io_errno(errno, to.string()).display());
  }
  if (fclonefileat(source.get(), AT_FDCWD, to.c_str(), CLONE_NOOWNERCOPY) != 0) {
    // Another volume, or a file system without clones (HFS+, exFAT).
    const UniqueFd target(
        open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!target) {
      return fail(LauncherError::io_errno(errno, to.string()).display());
    }
    if (const int error_number = copy_file_by_reading(source.get(), target.get());
        error_number != 0) {
      return fail(LauncherError::io_errno(error_number, to.string()).display());
    }
    return CopyKind::Bytes;
  }
  return CopyKind::SharedBlocks;
}

std::optional<std::uint64_t> process_start_stamp(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  int query[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info {};
  std::size_t size = sizeof info;
  // No such process: success with nothing written.
  if (sysctl(query, 4, &info, &size, nullptr, 0) != 0 || size == 0) {
    return std::nullopt;
  }
  if (info.kp_proc.p_stat == SZOMB) {
    return std::nullopt;
  }
  const struct timeval started = info.kp_proc.p_starttime;
  return static_cast<std::uint64_t>(started.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(started.tv_usec);
}

}  // namespace quilmora::os
