// quilmora-devserver: the launcher's commands, setup step and exit handler
// served over HTTP on 127.0.0.1, for tests, demos and ordinary browsers.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/launcher/assembly.hpp"
#include "app/os/platform.hpp"
#include "app/self_update/self_update.hpp"
#include "core/launcher_error.hpp"
#include "shell/devserver/devserver.hpp"
#include "shell/devserver/devserver_platform.hpp"
#include "shell/devserver/event_hub.hpp"
#include "shell/devserver/options.hpp"

namespace {

using namespace quilmora;

// Write end of the self-pipe that wakes the main thread: 's' to stop, 'r' to
// restart. Signal handlers may do no more than write(2) to it.
int g_wake_fd = -1;

constexpr char k_wake_stop = 's';
constexpr char k_wake_restart = 'r';

void wake_main(char reason) {
  const int saved_errno = errno;
  const ssize_t written = write(g_wake_fd, &reason, 1);
  (void)written;  // a full pipe already holds a wake-up
  errno = saved_errno;
}

extern "C" void on_stop_signal(int) {
  wake_main(k_wake_stop);
}

int fail_start(const std::string& text, int status) {
  std::fprintf(stderr, "quilmora-devserver: %s\n", text.c_str());
  return status;
}

bool make_self_pipe(int& read_fd) {
  int fds[2];
  if (pipe(fds) != 0) {
    return false;
  }
  for (const int fd : fds) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  read_fd = fds[0];
  g_wake_fd = fds[1];
  return true;
}

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A page that closes its connection mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

char wait_for_wake(int read_fd) {
  char reason = k_wake_stop;
  for (;;) {
    const ssize_t got = read(read_fd, &reason, 1);
    if (got == 1) {
      return reason;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return k_wake_stop;
  }
}

}  // namespace

int main(int argc, char** argv) {
  prepare_launcher_process();

  auto options = devserver::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "quilmora-devserver: %s\n%s", options.error().c_str(), devserver::k_usage);
    return 2;
  }
  std::string token = options->token;
  if (token.empty()) {
    auto made = devserver::random_token();
    if (!made) {
      return fail_start(made.error(), 1);
    }
    token = std::move(*made);
  }

  int wake_read_fd = -1;
  if (!make_self_pipe(wake_read_fd)) {
    return fail_start(errno_text(errno, "cannot create the wake-up pipe"), 1);
  }
  install_signal_handlers();

  UpdaterSettings updater = UpdaterSettings::compiled_in();
  if (options->updater_endpoint) {
    updater.endpoints = {*options->updater_endpoint};
  }
  if (options->updater_pubkey) {
    updater.public_key = *options->updater_pubkey;
  }

  devserver::EventHub events;
  devserver::DevserverPlatform platform(
      options->resources ? Result<std::filesystem::path, std::string>(*options->resources)
                         : os::bundled_resource_dir(),
      events, [] { wake_main(k_wake_restart); });
  Launcher launcher(platform, std::move(updater));
  devserver::DevServer host(launcher.dispatcher(), events, token);

  auto port = host.bind(options->port);
  if (!port) {
    return fail_start(port.error(), 1);
  }
  if (auto setup = launcher.start(); !setup) {
    return fail_start("setup failed: " + setup.error(), 1);
  }
  host.start();

  std::printf("listening http://127.0.0.1:%d/?token=%s\n", *port, token.c_str());
  std::fflush(stdout);

  const char reason = wait_for_wake(wake_read_fd);
  if (reason == k_wake_restart) {
    // The call that asked for the restart (a self-update) must get no
    // answer: its connection closes with this process image.
    host.stop_for_restart();
  } else {
    host.stop();
  }
  launcher.stop();
  if (reason == k_wake_restart) {
    os::exec_running_executable(argv);
    (void)fail_start(errno_text(errno, "cannot restart"), 1);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // Commands still running on the dispatcher's threads are abandoned, as when
  // the window closes: the exit handler has run, and every command keeps its
  // files consistent on its own.
  std::fflush(nullptr);
  std::_Exit(0);
}
