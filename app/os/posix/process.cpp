#include "app/os/posix/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/launcher_error.hpp"

#include "app/os/os_services.hpp"

extern char** environ;

namespace quilmora::os {
namespace {

// Signals whose disposition a launcher (or its toolkit) may have changed;
// the game gets them back at their defaults.
constexpr std::array<int, 8> k_reset_signals = {SIGPIPE, SIGINT,  SIGTERM, SIGHUP,
                                                SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2};

// argv for exec, owned by `storage`; built before any fork so the child only
// calls async-signal-safe functions.
std::vector<char*> build_argv(const SpawnRequest& request, std::vector<std::string>& storage) {
  storage.clear();
  storage.push_back(request.program);
  storage.insert(storage.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& item : storage) {
    argv.push_back(item.data());
  }
  argv.push_back(nullptr);
  return argv;
}

class FileActions {
 public:
  FileActions() { m_error = posix_spawn_file_actions_init(&m_actions); }
  ~FileActions() {
    if (m_error == 0) {
      posix_spawn_file_actions_destroy(&m_actions);
    }
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  int init_error() const { return m_error; }
  posix_spawn_file_actions_t* get() { return &m_actions; }

 private:
  posix_spawn_file_actions_t m_actions{};
  int m_error = 0;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { m_error = posix_spawnattr_init(&m_attributes); }
  ~SpawnAttributes() {
    if (m_error == 0) {
      posix_spawnattr_destroy(&m_attributes);
    }
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  int init_error() const { return m_error; }
  posix_spawnattr_t* get() { return &m_attributes; }

 private:
  posix_spawnattr_t m_attributes{};
  int m_error = 0;
};

// `fd` as the child's `target`, or the null device opened with `flags`.
int add_stream(posix_spawn_file_actions_t* actions, int fd, int target, int flags) {
  if (fd < 0) {
    return posix_spawn_file_actions_addopen(actions, target, "/dev/null", flags, 0);
  }
  return posix_spawn_file_actions_adddup2(actions, fd, target);
}

// ENOSYS from the working-folder action means this libc cannot change the
// folder in posix_spawn; the caller then falls back to fork and exec.
constexpr int k_needs_fork = ENOSYS;

Result<pid_t, std::string> spawn_with_posix_spawn(const SpawnRequest& request, bool& needs_fork) {
  needs_fork = false;
  FileActions actions;
  if (actions.init_error() != 0) {
    return fail(errno_text(actions.init_error()));
  }
  int error = add_stream(actions.get(), request.stdin_fd, STDIN_FILENO, O_RDONLY);
  if (error == 0) {
    error = add_stream(actions.get(), request.stdout_fd, STDOUT_FILENO, O_WRONLY);
  }
  if (error == 0) {
    error = add_stream(actions.get(), request.stderr_fd, STDERR_FILENO, O_WRONLY);
  }
  if (error == 0 && request.working_directory) {
    error = posix_spawn_file_actions_addchdir_np(actions.get(), request.working_directory->c_str());
    if (error == k_needs_fork) {
      needs_fork = true;
      return fail(errno_text(error));
    }
  }
  if (error != 0) {
    return fail(errno_text(error));
  }

  SpawnAttributes attributes;
  if (attributes.init_error() != 0) {
    return fail(errno_text(attributes.init_error()));
  }
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal_number : k_reset_signals) {
    sigaddset(&defaults, signal_number);
  }
  error = posix_spawnattr_setsigmask(attributes.get(), &empty_mask);
  if (error == 0) {
    error = posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (error == 0) {
    // The game gets its three standard streams (named in the actions above)
    // and nothing else of ours: no socket, database or session file that was
    // opened without O_CLOEXEC.
    error = os::restrict_spawn_descriptors(actions.get(), &flags);
  }
  if (error == 0) {
    error = posix_spawnattr_setflags(attributes.get(), flags);
  }
  if (error != 0) {
    return fail(errno_text(error));
  }

  std::vector<std::string> storage;
  std::vector<char*> argv = build_argv(request, storage);
  pid_t pid = 0;
  error = posix_spawnp(&pid, request.program.c_str(), actions.get(), attributes.get(), argv.data(),
                       environ);
  if (error != 0) {
    return fail(errno_text(error));
  }
  return pid;
}

// In the child after fork: only async-signal-safe calls. Reports a failure
// through `report_fd` as the errno value, then exits.
[[noreturn]] void report_and_exit(int report_fd) {
  int error = errno;
  ssize_t written = write(report_fd, &error, sizeof error);
  (void)written;
  _exit(127);
}

[[noreturn]] void run_child(const SpawnRequest& request, char* const* argv, int report_fd) {
  const int streams[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
  const int targets[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  for (int index = 0; index < 3; ++index) {
    int source = streams[index];
    if (source < 0) {
      source = open("/dev/null", index == 0 ? O_RDONLY : O_WRONLY);
    }
    if (source < 0 || dup2(source, targets[index]) < 0) {
      report_and_exit(report_fd);
    }
  }
  if (request.working_directory && chdir(request.working_directory->c_str()) != 0) {
    report_and_exit(report_fd);
  }
  // Everything above the standard streams closes at exec; the report pipe
  // stays open until then, so a failed exec can still be told.
  os::set_close_on_exec_from(STDERR_FILENO + 1);
  for (int signal_number : k_reset_signals) {
    signal(signal_number, SIG_DFL);
  }
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
  execvp(argv[0], argv);
  report_and_exit(report_fd);
}

Result<pid_t, std::string> spawn_with_fork(const SpawnRequest& request) {
  std::vector<std::string> storage;
  std::vector<char*> argv = build_argv(request, storage);
  int report[2];
  if (os::open_cloexec_pipe(report) != 0) {
    return fail(errno_text(errno));
  }
  pid_t pid = fork();
  if (pid < 0) {
    int error = errno;
    close(report[0]);
    close(report[1]);
    return fail(errno_text(error));
  }
  if (pid == 0) {
    close(report[0]);
    run_child(request, argv.data(), report[1]);
  }
  close(report[1]);
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    // The child never ran the program; reap it so it leaves no zombie.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(errno_text(child_error));
  }
  return pid;
}

}  // namespace

Result<pid_t, std::string> spawn_process(const SpawnRequest& request, SpawnMethod method) {
  if (method == SpawnMethod::Spawn) {
    bool needs_fork = false;
    auto spawned = spawn_with_posix_spawn(request, needs_fork);
    if (spawned || !needs_fork) {
      return spawned;
    }
  }
  return spawn_with_fork(request);
}

Result<ProcessEnd, std::string> wait_for_process(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail(errno_text(errno));
    }
  }
  ProcessEnd end;
  if (WIFSIGNALED(status)) {
    end.signaled = true;
    end.signal = WTERMSIG(status);
  } else {
    end.exit_code = WEXITSTATUS(status);
  }
  return end;
}

}  // namespace quilmora::os
