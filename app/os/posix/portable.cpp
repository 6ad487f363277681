/*
 * Gives plain POSIX versions of descriptor handling, flushing and copying, plus a check on where
 * the bundle lies. Both flush functions work bottom up: they fsync single entries through
 * short-lived descriptors and finish with a durable flush of the top folder, so that step has to
 * stay last. They stop at the first failure, which leaves earlier entries flushed and the top
 * folder not. The descriptor and copy helpers are noexcept and report through return values or
 * errno, while the others return a Result with a text.
 */
#include "app/os/posix/portable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "app/os/os_services.hpp"
#include "core/durable_flush.hpp"
#include "core/launcher_error.hpp"
#include "core/unique_fd.hpp"

namespace quilmora::os {
namespace {

namespace fs = std::filesystem;

// Callers pass errno as an argument straight after the failed call, so it is read before building
// the text can change it.
std::string os_text(int error_number, const fs::path& path) {
  return LauncherError::io_errno(error_number, path.string()).display();
}

// Opens `path` for a flush without following a final symbolic link.
Result<UniqueFd, std::string> open_for_flush(const fs::path& path, bool folder) {
  // O_NOFOLLOW makes the open fail if the entry has become a symbolic link since the caller
  // checked its type.
  int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  if (folder) {
    flags |= O_DIRECTORY;
  }
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    return fail(os_text(errno, path));
  }
  return fd;
}

Result<void, std::string> flush_one(const fs::path& path, bool folder) {
  auto fd = open_for_flush(path, folder);
  if (!fd) {
    return fail(fd.error());
  }
  if (::fsync(fd->get()) != 0) {
    return fail(os_text(errno, path));
  }
  return {};
}

// Last: its drive flush covers every fsync before it.
Result<void, std::string> flush_top(const fs::path& folder) {
  auto top = open_for_flush(folder, true);
  if (!top) {
    return fail(top.error());
  }
  if (durable_flush(top->get()) != 0) {
    return fail(os_text(errno, folder));
  }
  return {};
}

}  // namespace

void set_close_on_exec_by_loop(int lowest) noexcept {
  const int limit = getdtablesize();
  for (int fd = lowest; fd < limit; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    // A negative result means the number is not an open descriptor, so gaps in the table are
    // passed over.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
}

int open_pipe_then_set_cloexec(int fds[2]) noexcept {
  int made[2];
  if (pipe(made) != 0) {
    return -1;
  }
  for (const int fd : made) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      // close may overwrite errno, so the cause from fcntl is kept across both calls. The caller's
      // array is written only on success.
      const int error = errno;
      close(made[0]);
      close(made[1]);
      errno = error;
      return -1;
    }
  }
  fds[0] = made[0];
  fds[1] = made[1];
  return 0;
}

Result<void, std::string> flush_tree_file_by_file(const fs::path& folder) {
  std::error_code error;
  fs::recursive_directory_iterator it(folder, error);
  // Construction, stepping and the status query share one error code. A failed step also turns the
  // iterator into the end iterator, so only the check after the loop tells a failure from a
  // finished walk.
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    if (error) {
      break;
    }
    const bool is_folder = fs::is_directory(status);
    if (!is_folder && !fs::is_regular_file(status)) {
      continue;
    }
    if (auto flushed = flush_one(it->path(), is_folder); !flushed) {
      return flushed;
    }
  }
  if (error) {
    return fail(LauncherError::io(folder.string() + ": " + error.message()).display());
  }
  return flush_top(folder);
}

Result<void, std::string> flush_listed_files(const fs::path& folder,
                                             const std::set<fs::path>& files) {
  std::set<fs::path> folders;
  for (const fs::path& file : files) {
    const fs::path path = folder / file;
    std::error_code error;
    // A missing file or a failed query also yields a status that is not a regular file, so it is
    // skipped without an error.
    if (!fs::is_regular_file(fs::symlink_status(path, error))) {
      continue;
    }
    if (auto flushed = flush_one(path, false); !flushed) {
      return flushed;
    }
    // With "a/b/x" and "a/b/y" listed, the first adds "a/b" and "a", and the second stops at
    // "a/b". A file directly in the top folder adds nothing, since its parent path is empty.
    for (fs::path up = file.parent_path(); !up.empty(); up = up.parent_path()) {
      if (!folders.insert(up).second) {
        break;  // and so were the folders above it
      }
    }
  }
  // Folders come after all the files, and the set has each one flushed once however many files it
  // holds.
  for (const fs::path& up : folders) {
    if (auto flushed = flush_one(folder / up, true); !flushed) {
      return flushed;
    }
  }
  return flush_top(folder);
}

Result<void, std::string> replaceable_location_rule(const fs::path& bundle, bool read_only_volume) {
  // Tested before the volume flag, because such a copy is read-only too and would otherwise get
  // the disk image advice.
  if (bundle.string().find("/AppTranslocation/") != std::string::npos) {
    return fail(
        "the launcher runs from a read-only copy that the system made of it: quit it, move it to "
        "the Applications folder in Finder and open it from there to update");
  }
  if (read_only_volume) {
    return fail("the launcher runs from a read-only volume (" + bundle.string() +
                "), such as a disk image: copy it to the Applications folder and open it from "
                "there to update");
  }
  return {};
}

Result<void, std::string> require_replaceable_location(const fs::path& bundle) {
  struct statvfs volume {};
  // The bundle's parent receives the new bundle and the swap, so its volume
  // is the one that must be writable.
  const fs::path parent = bundle.parent_path();
  if (statvfs(parent.c_str(), &volume) != 0) {
    return fail(os_text(errno, parent));
  }
  return replaceable_location_rule(bundle, (volume.f_flag & ST_RDONLY) != 0);
}

int copy_file_by_reading(int from_fd, int to_fd) noexcept {
  constexpr std::size_t k_chunk = 1024 * 1024;
  // The nothrow form turns a failed allocation into ENOMEM; an exception leaving this noexcept
  // function would end the process.
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[k_chunk]);
  if (!buffer) {
    return ENOMEM;
  }
  for (;;) {
    const ssize_t got = ::read(from_fd, buffer.get(), k_chunk);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (got == 0) {
      return 0;
    }
    // write may take less than asked: if 400000 of 1048576 bytes go out, the next pass offers the
    // remaining 648576 from that offset.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to_fd, buffer.get() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) {
          continue;
        }
        return errno;
      }
      done += put;
    }
  }
}

}  // namespace quilmora::os
