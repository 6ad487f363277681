#pragma once
// Runs a piece of a test in a forked child, so what it changes in the process
// (its descriptors, its mount namespace) stays there.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace quilmora::testing {

// Runs `body` in a forked child and returns its exit status, or -1 when it
// did not exit normally.
inline int run_in_child(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    _exit(body());
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quilmora::testing
