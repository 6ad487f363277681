// The running process's platform services, the same on every POSIX system:
// each reads its OS-specific piece from the platform table or app/os.

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/os/os_services.hpp"
#include "app/os/platform.hpp"
#include "app/os/posix/process.hpp"
#include "app/os/posix/spawn_detached.hpp"

namespace quilmora::os {
namespace {

std::optional<std::string> environment_value(const char* name) {
  if (const char* value = std::getenv(name); value != nullptr) {
    return std::string(value);
  }
  return std::nullopt;
}

HomeEnvironment current_home_environment() {
  HomeEnvironment environment;
  environment.xdg_data_home = environment_value("XDG_DATA_HOME");
  environment.home = environment_value("HOME");
  // getpwuid's answer is shared; the copy is taken at once. The user database
  // is asked only when $HOME does not already answer.
  if (!environment.home || environment.home->empty() || environment.home->front() != '/') {
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
      environment.account_home = std::string(entry->pw_dir);
    }
  }
  return environment;
}

}  // namespace

Result<std::filesystem::path, std::string> platform_data_root(std::string_view bundle_identifier) {
  return data_root_rule(k_build_os, current_home_environment(), bundle_identifier);
}

namespace {

// The executable's path as found at the first call, or why it was not.
const Result<std::filesystem::path, std::string>& pinned_executable() {
  static const Result<std::filesystem::path, std::string> path = os::executable_path();
  return path;
}

}  // namespace

std::optional<std::filesystem::path> running_executable() {
  const auto& pinned = pinned_executable();
  if (!pinned) {
    return std::nullopt;
  }
  return *pinned;
}

Result<std::filesystem::path, std::string> bundled_resource_dir() {
  const auto& executable = pinned_executable();
  if (!executable) {
    return fail("could not find the application's resources: " + executable.error());
  }
  return resource_dir_of(running_platform().bundle, *executable);
}

void exec_running_executable(char** argv) {
  std::fflush(nullptr);
  std::signal(SIGPIPE, SIG_DFL);
  os::set_close_on_exec_from(STDERR_FILENO + 1);
  // The path pinned at start: after a self-update it holds the new image.
  const auto executable = running_executable();
  if (!executable) {
    errno = ENOENT;
    return;
  }
  execv(executable->c_str(), argv);
}

Result<void, std::string> start_running_executable(char** argv) {
  const auto executable = running_executable();
  if (!executable) {
    return fail(std::string("cannot tell where the running launcher is"));
  }
  SpawnRequest request;
  request.program = executable->string();
  for (char** arg = argv != nullptr && argv[0] != nullptr ? argv + 1 : argv;
       arg != nullptr && *arg != nullptr; ++arg) {
    request.args.emplace_back(*arg);
  }
  std::fflush(nullptr);
  request.stdout_fd = STDOUT_FILENO;
  request.stderr_fd = STDERR_FILENO;
  auto pid = spawn_process(request);
  if (!pid) {
    return fail(pid.error());
  }
  // Not waited for: it outlives this process, whose exit hands it to init.
  return {};
}

Result<void, std::string> start_folder_opener(const std::filesystem::path& folder) {
  return start_detached_process({std::string(running_platform().folder_opener), folder.string()});
}

}  // namespace quilmora::os
