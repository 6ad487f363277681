/*
 * Spawns a server program as a child process and gives a test three channels to it: a pipe for its
 * standard output, a file for its standard error, and HTTP on loopback. After the constructor has
 * started the child, wait_listening() must succeed before invoke() is used, since it fills in the
 * port and token that every request needs. wait_exit() keeps the wait status in m_status, where
 * the destructor looks to decide whether a child is left to kill and reap.
 */
#include "tests/support/devserver_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <thread>

#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace quilmora::testing {

DevserverProcess::DevserverProcess(const std::filesystem::path& executable,
                                   const std::filesystem::path& home,
                                   const std::vector<std::string>& args,
                                   const std::vector<std::string>& env_overrides) {
  std::error_code made;
  std::filesystem::create_directories(home, made);  // its standard error goes there
  m_stderr_path = home / "devserver-stderr.txt";
  int out[2];
  // pipe2 is not everywhere; children are started one at a time here.
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  // Both pipe ends close on exec. The copy that dup2 makes as descriptor 1 does not inherit the
  // flag, so standard output is the child's only hold on the pipe.
  fcntl(out[0], F_SETFD, FD_CLOEXEC);
  fcntl(out[1], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, m_stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);

  std::vector<std::string> env = env_overrides;
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  const auto replaced = [&](const std::string& text) {
    for (const std::string& entry : env) {
      // Compares the name together with its '=': for the entry PATH=/x five characters count, so
      // an inherited PATH=/usr/bin is replaced while PATHEXT=1 is kept.
      if (text.compare(0, entry.find('=') + 1, entry, 0, entry.find('=') + 1) == 0) {
        return true;
      }
    }
    return false;
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (!replaced(text)) {
      env.push_back(text);
    }
  }

  std::vector<std::string> argv_text = {executable.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, which must not change before the spawn; the same goes for
  // env below.
  for (auto& text : argv_text) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& text : env) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);

  const int error = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // If the parent kept this write end open, read_line() would never see end of stream after the
  // child exits.
  close(out[1]);
  m_stdout = out[0];
  // posix_spawn returns the error number itself. With m_pid back at -1, signals, waits and the
  // destructor's kill are skipped.
  if (error != 0) {
    ADD_FAILURE() << "cannot start " << executable << ": " << std::strerror(error);
    m_pid = -1;
  }
}

DevserverProcess::~DevserverProcess() {
  // A stored status means the child was already reaped, and its pid may by now belong to another
  // process.
  if (m_pid > 0 && !m_status) {
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  if (m_stdout >= 0) {
    close(m_stdout);
  }
}

std::string DevserverProcess::read_line(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{m_stdout, POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) {
      continue;
    }
    char c = 0;
    // Reading one byte at a time leaves everything after the line break in the pipe for the next
    // call.
    if (read(m_stdout, &c, 1) != 1) {
      break;
    }
    if (c == '\n') {
      return line;
    }
    line.push_back(c);
  }
  return {};
}

bool DevserverProcess::wait_listening(std::chrono::seconds limit) {
  const std::string line = read_line(limit);
  std::smatch match;
  static const std::regex k_line(R"(listening http://127\.0\.0\.1:([0-9]+)/\?token=([^\s]+))");
  if (!std::regex_match(line, match, k_line)) {
    ADD_FAILURE() << "unexpected first line \"" << line << "\"; stderr: " << stderr_text();
    return false;
  }
  port = std::stoi(match[1]);
  token = match[2];
  return true;
}

httplib::Result DevserverProcess::invoke(const std::string& name, const std::string& body,
                                         std::chrono::seconds limit) const {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(limit);
  return client.Post(("/invoke/" + name).c_str(), httplib::Headers{{"X-Launcher-Token", token}},
                     body, "application/json");
}

void DevserverProcess::send_signal(int signal) const {
  if (m_pid > 0) {
    kill(m_pid, signal);
  }
}

// Yields the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS: on Linux, exit
// code 3 arrives as 768. Once stored, it is returned at once by later calls.
std::optional<int> DevserverProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!m_status && m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_status = status;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return m_status;
}

std::string DevserverProcess::stderr_text() const {
  std::error_code error;
  return std::filesystem::exists(m_stderr_path, error) ? read_file(m_stderr_path) : std::string();
}

}  // namespace quilmora::testing
