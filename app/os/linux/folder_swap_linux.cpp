// renameat2(RENAME_EXCHANGE) swaps two names in one step on Linux.

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "app/self_update/folder_swap.hpp"
#include "core/launcher_error.hpp"

namespace quilmora {
// Tries the one-step exchange, in which neither name is ever missing, and turns to
// exchange_folders_by_renames only when that exchange is not available.
Result<void, std::string> exchange_folders(const std::filesystem::path& a,
                                           const std::filesystem::path& b) {
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
    return {};
  }
  // Saved at once, because building the message may change errno.
  const int error = errno;
  // Other errors, such as ENOENT for a missing folder, are reported without trying the renames.
  if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) {
    return fail(errno_text(error, "cannot swap " + a.string() + " and " + b.string()));
  }
  return exchange_folders_by_renames(a, b);
}

// Takes three steps: with a = "new" and b = "app", "new" becomes "app.aside", "app" becomes "new",
// then "app.aside" becomes "app". Between steps one of the two names does not exist.
Result<void, std::string> exchange_folders_by_renames(const std::filesystem::path& a,
                                                      const std::filesystem::path& b) {
  std::filesystem::path aside = b;
  aside += ".aside";
  if (std::rename(a.c_str(), aside.c_str()) != 0) {
    return fail(errno_text(errno, "cannot move " + a.string() + " aside"));
  }
  if (std::rename(b.c_str(), a.c_str()) != 0) {
    // Kept before the undo rename, which can overwrite errno.
    const int second = errno;
    (void)std::rename(aside.c_str(), a.c_str());
    return fail(errno_text(second, "cannot move " + b.string() + " into place"));
  }
  if (std::rename(aside.c_str(), b.c_str()) != 0) {
    const int third = errno;
    // Reported as a failure, so it must leave both names as they were.
    if (std::rename(a.c_str(), b.c_str()) == 0) {
      (void)std::rename(aside.c_str(), a.c_str());
    }
    return fail(errno_text(third, "cannot move " + aside.string() + " to " + b.string()));
  }
  return {};
}

}  // namespace quilmora
