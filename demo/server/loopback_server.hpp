#pragma once
// An HTTP server on 127.0.0.1, on a free port (or a preferred one when it is
// free), that records every request it receives: the base of the demo community's servers and of
// the tests' loopback peers. Add handlers through `http()` before calling `start()`.

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quilmora::testing {

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  httplib::Headers headers;
  std::string body;

  std::string header(std::string_view name) const;
};

// The record of `request` as it stands: its body only once a handler has
// read it.
RecordedRequest record_of(const httplib::Request& request);

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& http() { return m_server; }
  // Binds 127.0.0.1 on `preferred_port` when it is given (not 0) and free,
  // else on a free port, and serves on a background thread; port() tells
  // which. Throws std::runtime_error when no port can be bound.
  void start(int preferred_port = 0);
  void stop();

  int port() const { return m_port; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();

 private:
  httplib::Server m_server;
  std::thread m_thread;
  int m_port = 0;
  mutable std::mutex m_mutex;
  std::vector<RecordedRequest> m_requests;
  // Requests whose handler has not run yet, by the server's request object.
  std::map<const httplib::Request*, std::size_t> m_pending;
};

}  // namespace quilmora::testing
