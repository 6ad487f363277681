// The launcher executable itself: it shows its page, ends in the orderly way
// on SIGTERM and SIGINT, and says why when it cannot build its window.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/build_paths.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace quilmora::testing {
namespace {

using namespace std::chrono_literals;

// The launcher as a child process with its stdout and stderr on pipes.
class LauncherProcess {
 public:
  // `env` replaces or (with an empty value) removes variables of ours.
  LauncherProcess(const TempDir& home,
                  const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      bool replaced = name == "HOME" || name.starts_with("XDG_");
      for (const auto& [key, value] : env) {
        replaced = replaced || key == name;
      }
      if (!replaced) {
        entries.push_back(text);
      }
    }
    // Everything the launcher or WebKit keeps goes into the temporary home.
    entries.push_back("HOME=" + home.path().string());
    entries.push_back("XDG_DATA_HOME=" + (home / "data").string());
    entries.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    entries.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    for (const auto& [key, value] : env) {
      if (!value.empty()) {
        entries.push_back(key + "=" + value);
      }
    }
    std::vector<char*> envp;
    for (auto& entry : entries) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::string program = launcher_program();
    char* argv[] = {program.data(), nullptr};
    const int spawned = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    m_out = out[0];
    m_err = err[0];
    if (spawned != 0) {
      m_pid = -1;
      ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
    }
  }

  ~LauncherProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    close(m_out);
    close(m_err);
  }
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  // Reads stdout until it holds `line` as a whole line; false on time-out or
  // end of output.
  bool wait_for_line(const std::string& line, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (("\n" + m_stdout).find("\n" + line + "\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(m_out, m_stdout, left)) {
        return false;
      }
    }
    return true;
  }

  void signal(int number) { kill(m_pid, number); }

  // Waits for the end; the exit status, or 128 + signal, or -1 on time-out.
  int wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t done = waitpid(m_pid, &status, WNOHANG);
      if (done == m_pid) {
        m_pid = -1;
        drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      read_some(m_err, m_stderr, 20ms);
    }
    return -1;
  }

  const std::string& err() const { return m_stderr; }
  const std::string& out() const { return m_stdout; }

 private:
  static bool read_some(int fd, std::string& into, std::chrono::milliseconds limit) {
    pollfd poller{fd, POLLIN, 0};
    if (poll(&poller, 1, static_cast<int>(limit.count())) <= 0) {
      return limit.count() > 0 && poller.revents == 0;
    }
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      return false;
    }
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  void drain() {
    while (read_some(m_out, m_stdout, 0ms)) {
    }
    while (read_some(m_err, m_stderr, 0ms)) {
    }
  }

  pid_t m_pid = -1;
  int m_out = -1;
  int m_err = -1;
  std::string m_stdout;
  std::string m_stderr;
};

class LauncherSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(LauncherSignalTest, ShowsThePageAndEndsInTheOrderlyWay) {
  TempDir home;
  LauncherProcess launcher(home, {});
  ASSERT_TRUE(launcher.wait_for_line("page loaded", 60s))
      << "stdout: " << launcher.out() << "\nstderr: " << launcher.err();
  // The setup step has run before the page could load, and the exit handler
  // must take back what it left.
  const auto marker = home / "data/game.quilmora.launcher/diagnostics/launcher-running.marker";
  EXPECT_TRUE(std::filesystem::exists(marker));
  launcher.signal(GetParam());
  EXPECT_EQ(launcher.wait(20s), 0) << launcher.err();
  EXPECT_FALSE(std::filesystem::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(Signals, LauncherSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& signal_info) {
                           return std::string(sigabbrev_np(signal_info.param));
                         });

TEST(LauncherProcessTest, WithoutADisplayItStopsWithTheBuildFailure) {
  TempDir home;
  LauncherProcess launcher(home, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(launcher.wait(20s), 1);
  EXPECT_TRUE(launcher.err().starts_with("failed to build Minecraft Launcher: ")) << launcher.err();
}

}  // namespace
}  // namespace quilmora::testing
