/*
 * Starts a program that the launcher does not wait for, with its standard streams on /dev/null,
 * and reports a failed start as the system's text. A background thread collects the exit status,
 * so no zombie is left.
 */
#include "platform/posix/spawn_detached.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quilmora {

Result<void, std::string> start_detached_process(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return fail(std::string(std::strerror(EINVAL)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    // Borrows the caller's strings, which outlive the spawn call.
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  pid_t pid = 0;
  // Returns the error number itself instead of setting errno.
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    return fail(std::string(std::strerror(error)));
  }
  // Wait for this child only: other libraries in the process have children of
  // their own.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait, which is then repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace quilmora
