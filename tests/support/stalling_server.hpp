#pragma once
// Peers that stall, for the tests of the launcher's time limits. Each listens
// on 127.0.0.1 on a free port and takes any number of connections:
//
//   Silent:  accepts, reads what the client sends, never answers.
//   Trickle: after the request's head, answers "200 OK" with a declared
//            length of 1,000,000 bytes and then sends one byte per interval,
//            so the transfer stays alive but never gets anywhere.
//
// Thread-safe. The destructor closes every connection and joins its threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quilmora::testing {

class StallingServer {
 public:
  enum class Mode { Silent, Trickle };

  explicit StallingServer(
      Mode mode, std::chrono::milliseconds trickle_interval = std::chrono::milliseconds(200));
  ~StallingServer();
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;

  int port() const { return m_port; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;

  // Connections accepted so far.
  std::size_t connections() const;
  // Waits until at least `count` connections were accepted; false when
  // `limit` passed first.
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void accept_loop();
  void serve(int fd);

  Mode m_mode;
  std::chrono::milliseconds m_interval;
  int m_listen_fd = -1;
  int m_port = 0;
  std::atomic<bool> m_stopping{false};
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::size_t m_accepted = 0;
  std::vector<std::thread> m_threads;  // the connections'
  std::thread m_acceptor;
};

}  // namespace quilmora::testing
