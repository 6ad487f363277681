// The read-only volume check against a real read-only mount. Linux only:
// the test makes the mount in a mount namespace of its own.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "app/os/posix/portable.hpp"
#include "tests/support/run_in_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora::os {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::run_in_child;

// A real read-only volume, as a mounted disk image is: a read-only tmpfs in
// a mount namespace of a child's own, so nothing outside the child sees it.
TEST(ReplaceableLocation, AsksTheVolumeItself) {
  TempDir dir;
  const fs::path mount_point = dir / "volume";
  fs::create_directories(mount_point);
  // 0 refused, 1 accepted, 2 no mount namespace here.
  const int status = run_in_child([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("quilmora-test", mount_point.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
      return 2;
    }
    const auto checked = require_replaceable_location(mount_point / "Quilmora.app");
    return !checked && checked.error().starts_with("the launcher runs from a read-only volume") ? 0
                                                                                                : 1;
  });
  if (status == 2) {
    GTEST_SKIP() << "this process may not mount a file system of its own";
  }
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace quilmora::os
