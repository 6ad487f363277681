// The folder exchange: one atomic step where the OS and the file system
// offer it, three undoable renames elsewhere.

#include <cerrno>
#include <cstdio>

#include "app/os/os_services.hpp"
#include "app/os/posix/folder_swap.hpp"
#include "core/launcher_error.hpp"

namespace quilmora::os {
Result<void, std::string> exchange_folders(const std::filesystem::path& a,
                                           const std::filesystem::path& b) {
  int error = 0;
  switch (os::swap_folders_atomically(a, b, &error)) {
    case os::SwapOutcome::Swapped:
      return {};
    case os::SwapOutcome::Failed:
      return fail(errno_text(error, "cannot swap " + a.string() + " and " + b.string()));
    case os::SwapOutcome::Unsupported:
      break;
  }
  return exchange_folders_by_renames(a, b);
}

Result<void, std::string> exchange_folders_by_renames(const std::filesystem::path& a,
                                                      const std::filesystem::path& b) {
  std::filesystem::path aside = b;
  aside += ".aside";
  if (std::rename(a.c_str(), aside.c_str()) != 0) {
    return fail(errno_text(errno, "cannot move " + a.string() + " aside"));
  }
  if (std::rename(b.c_str(), a.c_str()) != 0) {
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

}  // namespace quilmora::os
