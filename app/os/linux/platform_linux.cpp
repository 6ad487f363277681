// Linux answers to the platform questions: where per-user data lives, how a
// folder is shown, and the names of this platform.

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/commands/platform.hpp"
#include "app/os/posix/spawn_detached.hpp"
#include "app/self_update/self_update.hpp"

namespace quilmora {

Result<std::filesystem::path, std::string> platform_data_root(std::string_view bundle_identifier) {
  // The XDG base directory rule: $XDG_DATA_HOME when it is an absolute path,
  // otherwise ~/.local/share.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / bundle_identifier;
  }
  std::filesystem::path home;
  if (const char* env_home = std::getenv("HOME"); env_home != nullptr && env_home[0] == '/') {
    home = env_home;
  } else if (const passwd* entry = getpwuid(getuid());
             entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
    home = entry->pw_dir;
  } else {
    return fail(std::string("could not determine the data directory: no home directory"));
  }
  return home / ".local" / "share" / bundle_identifier;
}

std::string_view platform_os() {
  return "linux";
}
std::string_view platform_arch() {
  return "x86_64";
}
std::string_view platform_release_key() {
  return "linux-x86_64";
}
std::string_view platform_launch_profile_name() {
  return "launch-profile.linux-x86_64.json";
}

Result<std::filesystem::path, std::string> bundled_resource_dir() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return fail("could not find the application's resources: " + error.message());
  }
  return exe.parent_path().parent_path() / "resources";
}

namespace {

void close_descriptors_on_exec() {
  if (close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  // Kernels before 5.11: one descriptor at a time.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return;
  }
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == own) {
      continue;
    }
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  closedir(dir);
}

}  // namespace

void exec_running_executable(char** argv) {
  std::fflush(nullptr);
  std::signal(SIGPIPE, SIG_DFL);
  close_descriptors_on_exec();
  // /proc/self/exe would start the image this process was loaded from; after
  // a self-update that is the replaced one, so the path pinned at start wins.
  const auto executable = running_executable();
  execv(executable ? executable->c_str() : "/proc/self/exe", argv);
}

Result<void, std::string> start_folder_opener(const std::filesystem::path& folder) {
  return start_detached_process({"xdg-open", folder.string()});
}

}  // namespace quilmora
