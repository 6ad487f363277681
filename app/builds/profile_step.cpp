/*
 * Checks the staging folder for a launch profile through one test that does not follow links. One
 * step then copies the platform's profile over the general name, while the other just reports
 * whether that name is there.
 */
#include "app/builds/profile_step.hpp"

#include <system_error>

#include "app/os/platform.hpp"
#include "core/launcher_error.hpp"
#include "core/version_store.hpp"

namespace quilmora {
namespace {

// symlink_status looks at the link itself, so a link to a regular file does not pass. A missing
// path is false as well, without an exception.
bool is_plain_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error));
}

}  // namespace

Result<void, std::string> select_platform_profile(const std::filesystem::path& staging_dir) {
  const std::filesystem::path platform_profile = staging_dir / os::platform_launch_profile_name();
  if (!is_plain_file(platform_profile)) {
    return fail(std::string(k_no_platform_profile));
  }
  const std::filesystem::path profile = staging_dir / k_launch_profile_file;
  std::error_code error;
  // Without overwrite_existing the copy would fail whenever an archive had already brought a file
  // of this name.
  std::filesystem::copy_file(platform_profile, profile,
                             std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    return fail(errno_text(error.value(), profile.string()));
  }
  return {};
}

Result<void, std::string> require_launch_profile(const std::filesystem::path& staging_dir) {
  if (!is_plain_file(staging_dir / k_launch_profile_file)) {
    return fail(std::string(k_no_launch_profile));
  }
  return {};
}

}  // namespace quilmora
