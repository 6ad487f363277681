#pragma once
// Starting and waiting for child processes on POSIX systems (Linux and macOS).
//
// Only the launcher's own children are waited for, by their pid: the web view
// has children of its own that must not be reaped here.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quilmora::os {

// How a child is started. Both give the same child; the fork path exists for
// systems whose posix_spawn cannot change the working folder.
enum class SpawnMethod { Spawn, ForkExec };

struct SpawnRequest {
  std::string program;                           // a path, or a bare name looked up on PATH
  std::vector<std::string> args;                 // without the program itself
  std::optional<std::string> working_directory;  // none: the launcher's own
  int stdout_fd = -1;                            // -1: the null device
  int stderr_fd = -1;                            // -1: the null device
  int stdin_fd = -1;                             // -1: the null device
};

// Starts `request` with standard input on `stdin_fd` (the null device unless
// given, as for the game), the launcher's
// environment unchanged, the default signal dispositions and an empty signal
// mask, and no other open descriptor of the launcher. Returns the child's pid,
// or the operating system's text when the program cannot be run or the
// working folder cannot be entered (the child then never runs).
// Any thread.
Result<pid_t, std::string> spawn_process(const SpawnRequest& request,
                                         SpawnMethod method = SpawnMethod::Spawn);

struct ProcessEnd {
  bool signaled = false;  // ended by a signal rather than by exiting
  int exit_code = 0;      // 0 to 255 when it exited
  int signal = 0;         // the signal number when signaled
};

// Waits for the child `pid` to end and reaps it. Fails with the operating
// system's text (for example when `pid` is no child of this process). Any
// thread; blocks that thread until the child ends.
Result<ProcessEnd, std::string> wait_for_process(pid_t pid);

}  // namespace quilmora::os
