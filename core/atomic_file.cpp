/*
 * Replaces a file in a fixed order: write a temporary sibling, flush, close, rename, flush the
 * folder. atomic_json only turns a document into text; atomic_write_file runs the whole sequence.
 * A step that fails ends it at once, so only complete, flushed bytes reach the rename.
 */
#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/durable_flush.hpp"
#include "core/unique_fd.hpp"

namespace quilmora {
namespace {

// Makes a finished rename in `dir` durable. File systems that cannot sync a
// folder say EINVAL; there is nothing more to do on them.
CoreResult<void> sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    return fail(LauncherError::io_errno(errno, dir.string()));
  }
  if (durable_flush(fd.get()) != 0 && errno != EINVAL) {
    return fail(LauncherError::io_errno(errno, dir.string()));
  }
  return {};
}

}  // namespace

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension("json.tmp");
  return temp;
}

CoreResult<void> atomic_write_file(const std::filesystem::path& target, std::string_view bytes,
                                   mode_t mode) {
  const std::filesystem::path temp = atomic_temp_path(target);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) {
    return fail(LauncherError::io_errno(errno, temp.string()));
  }
  // An old temporary file keeps its bits through O_CREAT; a private file must
  // not inherit wider ones from it.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return fail(LauncherError::io_errno(errno, temp.string()));
  }
  // With `mode` 0600, a leftover file at 0644 has the extra bits 0044 and is cut to 0600 before
  // any byte is written.
  const mode_t bits = info.st_mode & 07777;
  if ((bits & ~mode) != 0 && ::fchmod(fd.get(), bits & mode) != 0) {
    return fail(LauncherError::io_errno(errno, temp.string()));
  }
  if (auto written = fd.write_all(bytes); !written) {
    return fail(LauncherError::io_errno(written.error(), temp.string()));
  }
  // Must come before the rename, or a power cut could leave the target's name on contents that
  // never reached the disk.
  if (durable_flush(fd.get()) != 0) {
    return fail(LauncherError::io_errno(errno, temp.string()));
  }
  // Closed here and not by the destructor, so that an error reported this late still stops the
  // rename.
  if (fd.close() != 0) {
    return fail(LauncherError::io_errno(errno, temp.string()));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(LauncherError::io_errno(errno, target.string()));
  }
  const std::filesystem::path parent = target.parent_path();
  // A bare name such as "active.json" has an empty parent; its folder is the current one.
  return sync_directory(parent.empty() ? std::filesystem::path(".") : parent);
}

CoreResult<void> atomic_json(const std::filesystem::path& target, const OrderedJson& document,
                             mode_t mode) {
  std::string text;
  try {
    // The text is built before any file is opened, so a failure here touches nothing on disk.
    text = document.dump(2);
  } catch (const OrderedJson::exception& error) {
    return fail(LauncherError::json(error.what()));
  }
  text.push_back('\n');
  return atomic_write_file(target, text, mode);
}

}  // namespace quilmora
