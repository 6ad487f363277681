// The Linux answers to app/os/os_services.hpp.

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "app/os/os_services.hpp"
#include "app/os/posix/portable.hpp"
#include "core/launcher_error.hpp"
#include "core/unique_fd.hpp"

namespace quilmora::os {

// The link is read on each call and follows renames of the running file, so the answer can change
// after its folder is moved.
Result<std::filesystem::path, std::string> executable_path() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return fail(error.message());
  }
  return exe;
}

// The flag marks the descriptors instead of closing them, so they stay usable until the exec; ~0U
// as the upper end leaves none out.
void set_close_on_exec_from(int lowest) noexcept {
  if (close_range(static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  // Kernels before 5.11.
  set_close_on_exec_by_loop(lowest);
}

// File actions run in the order they were added, so any dup2 from a descriptor of 3 or above must
// be added before this call. The flags need no change here.
int restrict_spawn_descriptors(posix_spawn_file_actions_t* actions, short* /*flags*/) noexcept {
  return posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

// Setting the flag at creation leaves no moment in which another thread's fork and exec could
// inherit the ends.
int open_cloexec_pipe(int fds[2]) noexcept {
  return pipe2(fds, O_CLOEXEC);
}

// One descriptor is enough because syncfs works on the whole file system holding the folder; it
// therefore also waits for unrelated writes there.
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

Result<void, std::string> flush_written_files(const std::filesystem::path& folder,
                                              const std::set<std::filesystem::path>& /*files*/) {
  // One call covers them; it opens nothing but the folder.
  return flush_folder_tree(folder);
}

// Offset 0 with length 0 means from the start through to the end of the file.
void begin_writeback(int fd) noexcept {
  (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// `error_number` is written only when the swap did not happen; after Swapped it keeps its old
// value.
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

namespace {

// copy_file_range until the end of `from`; 0, or an errno value. EXDEV and the
// like tell the caller to copy by reading.
int copy_by_range(int from_fd, int to_fd) noexcept {
  for (;;) {
    // Null offsets make the call use and advance both descriptors' own positions, so each round
    // continues where the last stopped. With at most 1 GiB per call, a 2.5 GiB file needs at least
    // three, plus the one that returns 0.
    const ssize_t moved = copy_file_range(from_fd, nullptr, to_fd, nullptr, 1U << 30, 0);
    if (moved < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (moved == 0) {
      return 0;
    }
  }
}

// These errors refuse the method, not the copy itself; others, such as ENOSPC, are left to be
// reported.
bool copy_range_refused(int error_number) {
  return error_number == EXDEV || error_number == ENOSYS || error_number == EOPNOTSUPP ||
         error_number == EINVAL;
}

}  // namespace

// Tries block sharing, then copy_file_range, then plain reading. The source is opened before `to`
// is removed, so a missing source leaves the old `to` in place.
Result<CopyKind, std::string> clone_file(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  const UniqueFd source(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) {
    return fail(LauncherError::io_errno(errno, from.string()).display());
  }
  if (unlink(to.c_str()) != 0 && errno != ENOENT) {
    return fail(LauncherError::io_errno(errno, to.string()).display());
  }
  // O_EXCL fails if something has reappeared at `to` since the unlink. The mode is 0666 less the
  // umask, so the source's execute bits are not carried over.
  const UniqueFd target(
      open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!target) {
    return fail(LauncherError::io_errno(errno, to.string()).display());
  }
  // Any failure here, whatever its errno, moves on to copying bytes.
  if (ioctl(target.get(), FICLONE, source.get()) != 0) {
    int error_number = copy_by_range(source.get(), target.get());
    if (error_number != 0 && copy_range_refused(error_number)) {
      // Nothing was written when the first call is refused; start from the
      // top of both files all the same.
      if (lseek(source.get(), 0, SEEK_SET) < 0 || ftruncate(target.get(), 0) != 0 ||
          lseek(target.get(), 0, SEEK_SET) < 0) {
        error_number = errno;
      } else {
        error_number = copy_file_by_reading(source.get(), target.get());
      }
    }
    if (error_number != 0) {
      return fail(LauncherError::io_errno(error_number, to.string()).display());
    }
    begin_writeback(target.get());
    return CopyKind::Bytes;
  }
  return CopyKind::SharedBlocks;
}

std::optional<std::uint64_t> process_start_stamp(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!file || !std::getline(file, stat)) {
    return std::nullopt;
  }
  // "pid (name) state ppid ...": the name may hold spaces and parentheses,
  // so the fields are counted from the last ')'. The start time is the 22nd.
  const std::size_t name_end = stat.rfind(')');
  // For "42 (a) b) S 1 ..." the last ')' leaves " S 1 ...", so the first token read is the state,
  // field 3.
  if (name_end == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(stat.substr(name_end + 1));
  std::string state;
  fields >> state;
  // A zombie (Z) or dead (X) process can still have its /proc entry, so a readable file alone does
  // not prove that it runs.
  if (!fields || state == "Z" || state == "X") {
    return std::nullopt;
  }
  std::string skipped;
  // Skips the 18 fields from 4 to 21, which leaves the stream at field 22.
  for (int field = 4; field < 22; ++field) {
    fields >> skipped;
  }
  std::uint64_t started = 0;
  fields >> started;
  // A failed read sticks in the stream, so this one check also catches a line that ended early in
  // the loop.
  if (!fields) {
    return std::nullopt;
  }
  return started;
}

}  // namespace quilmora::os
