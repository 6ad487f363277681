#include "app/os/posix/spawn_detached.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "app/os/posix/process.hpp"
#include "core/launcher_error.hpp"

namespace quilmora::os {

Result<void, std::string> start_detached_process(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return fail(errno_text(EINVAL));
  }
  // The one spawn path: standard streams on the null device, and nothing of
  // the launcher's own (sockets, the history, the session file) passed on.
  SpawnRequest request;
  request.program = argv.front();
  request.args.assign(argv.begin() + 1, argv.end());
  auto pid = spawn_process(request);
  if (!pid) {
    return fail(pid.error());
  }
  // Wait for this child only: other libraries in the process have children of
  // their own.
  std::thread([child = *pid] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace quilmora::os
