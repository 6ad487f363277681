#pragma once
// One real quilmora-devserver child for end-to-end tests, with its own home
// and data folders under `home` (made when missing; HOME and XDG_DATA_HOME
// point there) and its
// standard error in `home`/devserver-stderr.txt. Killed and reaped if a test
// leaves it running.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

namespace quilmora::testing {

class DevserverProcess {
 public:
  // Starts `executable` with `args`; check wait_listening(). `env` holds
  // NAME=value entries that replace the inherited ones (a PATH of the test's).
  DevserverProcess(const std::filesystem::path& executable, const std::filesystem::path& home,
                   const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  ~DevserverProcess();
  DevserverProcess(const DevserverProcess&) = delete;
  DevserverProcess& operator=(const DevserverProcess&) = delete;

  // Waits for the next "listening" line (the first, or the one a restarted
  // image prints) and takes the port and token from it; fails the test and
  // returns false when it does not come within `limit`.
  bool wait_listening(std::chrono::seconds limit = std::chrono::seconds(60));

  // POST /invoke/<name> with the token and `body` (a JSON object text),
  // waiting at most `limit` for the answer.
  httplib::Result invoke(const std::string& name, const std::string& body = "{}",
                         std::chrono::seconds limit = std::chrono::seconds(60)) const;

  void send_signal(int signal) const;
  // The child's wait status once it ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  std::string stderr_text() const;
  // Reads standard output up to the next line break; empty on end of stream
  // or when nothing came within `limit`.
  std::string read_line(std::chrono::seconds limit);

  int port = 0;
  std::string token;

 private:
  pid_t m_pid = -1;
  int m_stdout = -1;
  std::filesystem::path m_stderr_path;
  std::optional<int> m_status;
};

}  // namespace quilmora::testing
