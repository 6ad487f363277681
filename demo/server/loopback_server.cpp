#include "demo/server/loopback_server.hpp"

#include <sys/socket.h>

#include <chrono>
#include <stdexcept>

namespace quilmora::testing {

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return {};
}

RecordedRequest record_of(const httplib::Request& request) {
  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.path = request.path;
  recorded.target = request.target;
  recorded.headers = request.headers;
  recorded.body = request.body;
  return recorded;
}

LoopbackServer::LoopbackServer() {
  // SO_REUSEADDR only, so a restarted server gets its port back at once.
  // cpp-httplib's default also sets SO_REUSEPORT, which would let a second
  // server share a port that is taken instead of being refused.
  m_server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Every request is recorded on arrival, routed or not. Its body is read
  // only when a handler takes it, so the record gets the body after the
  // handler ran, before the answer is written.
  m_server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    RecordedRequest recorded = record_of(request);
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(recorded));
    m_pending[&request] = m_requests.size() - 1;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  m_server.set_post_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    std::lock_guard lock(m_mutex);
    const auto found = m_pending.find(&request);
    if (found == m_pending.end()) {
      return;
    }
    if (found->second < m_requests.size()) {
      m_requests[found->second].body = request.body;
    }
    m_pending.erase(found);
  });
}

LoopbackServer::~LoopbackServer() {
  stop();
}

void LoopbackServer::start(int preferred_port) {
  m_port = preferred_port > 0 && m_server.bind_to_port("127.0.0.1", preferred_port)
               ? preferred_port
               : m_server.bind_to_any_port("127.0.0.1");
  if (m_port <= 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  m_thread = std::thread([this] { m_server.listen_after_bind(); });
  while (!m_server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void LoopbackServer::stop() {
  if (m_thread.joinable()) {
    m_server.stop();
    m_thread.join();
  }
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

std::size_t LoopbackServer::request_count() const {
  std::lock_guard lock(m_mutex);
  return m_requests.size();
}

void LoopbackServer::clear_requests() {
  std::lock_guard lock(m_mutex);
  m_requests.clear();
  m_pending.clear();
}

}  // namespace quilmora::testing
