#pragma once
// A folder on a volume whose files can share blocks, for tests of what the
// launcher does with clones. Linux: a small XFS image with reflinks, mounted
// in a mount namespace of a forked child's own, so nothing outside the child
// sees it and it goes away with the child. Needs root, loop devices and
// mkfs.xfs. Elsewhere there is none: the temporary folder of a Mac is on
// APFS, which clones already.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#endif

#include "tests/support/run_in_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora::testing {

// Runs `body` in a forked child with an empty folder on such a volume and
// returns the text it answered ("child status N" when the child failed
// otherwise), or nothing when this process cannot make the volume.
inline std::optional<std::string> answer_on_a_cloning_volume(
    const std::function<std::string(const std::filesystem::path&)>& body) {
#if defined(__linux__)
  TempDir dir;
  const std::filesystem::path image = dir / "volume.img";
  const std::filesystem::path mount_point = dir / "volume";
  std::filesystem::create_directories(mount_point);
  {
    // XFS's smallest volume; sparse, so it costs a few megabytes.
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 320LL * 1024 * 1024) != 0) {
      if (fd >= 0) {
        close(fd);
      }
      return std::nullopt;
    }
    close(fd);
  }
  const std::string quiet = " >/dev/null 2>&1";
  if (geteuid() != 0 ||
      std::system(("mkfs.xfs -q -m reflink=1 '" + image.string() + "'" + quiet).c_str()) != 0) {
    return std::nullopt;
  }
  return answer_of_child(
      [&] {
        return unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               std::system(
                   ("mount -o loop '" + image.string() + "' '" + mount_point.string() + "'" + quiet)
                       .c_str()) == 0;
      },
      [&] { return body(mount_point); });
#else
  (void)body;
  return std::nullopt;
#endif
}

}  // namespace quilmora::testing
