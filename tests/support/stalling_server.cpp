#include "tests/support/stalling_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quilmora::testing {
namespace {

// How often the threads look at the stop flag while they wait.
constexpr int k_poll_ms = 20;

// A client that gives up closes its end while the server still writes: that
// must end the write with EPIPE, not the test process with SIGPIPE. Linux
// takes a flag per send, macOS an option per socket (SO_NOSIGPIPE).
#ifdef MSG_NOSIGNAL
constexpr int k_send_flags = MSG_NOSIGNAL;
#else
constexpr int k_send_flags = 0;
#endif

// Close-on-exec in a second step: SOCK_CLOEXEC and accept4 are Linux's. A
// child spawned by another test thread between the two steps could inherit
// the socket; that only keeps a loopback port open a little longer.
int set_cloexec(int fd) {
  if (fd >= 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int accept_connection(int listen_fd) {
  const int fd = set_cloexec(accept(listen_fd, nullptr, nullptr));
#ifdef SO_NOSIGPIPE
  if (fd >= 0) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  }
#endif
  return fd;
}

// Waits until `fd` is readable or the server stops; false when it stops.
bool wait_readable(int fd, const std::atomic<bool>& stopping, int limit_ms) {
  for (int waited = 0; !stopping.load(); waited += k_poll_ms) {
    if (limit_ms >= 0 && waited >= limit_ms) {
      return false;
    }
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, k_poll_ms) > 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

StallingServer::StallingServer(Mode mode, std::chrono::milliseconds trickle_interval)
    : m_mode(mode), m_interval(trickle_interval) {
  m_listen_fd = set_cloexec(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (m_listen_fd < 0 ||
      bind(m_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(m_listen_fd, 16) != 0 ||
      getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen on a loopback port";
    return;
  }
  m_port = ntohs(address.sin_port);
  m_acceptor = std::thread([this] { accept_loop(); });
}

StallingServer::~StallingServer() {
  m_stopping = true;
  if (m_acceptor.joinable()) {
    m_acceptor.join();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_mutex);
    threads.swap(m_threads);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  if (m_listen_fd >= 0) {
    close(m_listen_fd);
  }
}

std::string StallingServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

std::size_t StallingServer::connections() const {
  std::lock_guard lock(m_mutex);
  return m_accepted;
}

bool StallingServer::wait_for_connections(std::size_t count,
                                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return m_accepted >= count; });
}

void StallingServer::accept_loop() {
  while (wait_readable(m_listen_fd, m_stopping, -1)) {
    const int fd = accept_connection(m_listen_fd);
    if (fd < 0) {
      continue;
    }
    std::lock_guard lock(m_mutex);
    ++m_accepted;
    m_threads.emplace_back([this, fd] { serve(fd); });
    m_changed.notify_all();
  }
}

void StallingServer::serve(int fd) {
  std::string head;
  char buffer[4096];
  // Silent: read until the client gives up or the server stops. Trickle:
  // read up to the end of the request's head.
  while (m_mode == Mode::Silent || head.find("\r\n\r\n") == std::string::npos) {
    if (!wait_readable(fd, m_stopping, -1)) {
      close(fd);
      return;
    }
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      close(fd);
      return;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }
  static constexpr std::string_view k_answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: 1000000\r\n\r\n";
  bool alive = send(fd, k_answer.data(), k_answer.size(), k_send_flags) >= 0;
  while (alive && !m_stopping.load()) {
    for (auto slept = std::chrono::milliseconds(0); slept < m_interval && !m_stopping.load();
         slept += std::chrono::milliseconds(k_poll_ms)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(k_poll_ms));
    }
    // Whatever else the client sends (a request body) is read and dropped.
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 0) > 0 && read(fd, buffer, sizeof buffer) <= 0) {
      break;
    }
    alive = send(fd, "x", 1, k_send_flags) == 1;
  }
  close(fd);
}

}  // namespace quilmora::testing
