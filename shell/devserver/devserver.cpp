#include "shell/devserver/devserver.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "app/commands/app_config.hpp"
#include "app/page/page_assets.hpp"
#include "shell/devserver/bridge.hpp"

namespace quilmora::devserver {
namespace {

constexpr const char* k_json_type = "application/json; charset=utf-8";
// A skin upload is the largest argument the page sends; this leaves ample room
// while keeping one request from holding arbitrary memory.
constexpr std::size_t k_max_body_bytes = 16 * 1024 * 1024;
// Every open event stream and every call waiting for its command holds one
// server thread.
constexpr std::size_t k_server_threads = 32;
// An idle event stream sends a comment this often, so a vanished reader is
// noticed and its thread released.
constexpr std::chrono::seconds k_stream_keepalive{15};
// How often a request waiting for a command's answer looks for a shutdown.
constexpr std::chrono::milliseconds k_wait_step{200};

std::string json_text(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void answer_text(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(json_text(text), k_json_type);
}

// A call's answer, filled in by the dispatcher's thread and read by the
// request's thread. Shared, because a command may answer after the request
// gave up waiting (shutdown).
struct PendingCall {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<CommandResult> result;
};

}  // namespace

bool is_allowed_host(std::string_view host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

bool token_matches(std::string_view given, std::string_view expected) {
  if (expected.empty() || given.size() != expected.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

struct DevServer::Impl {
  Impl(CommandDispatcher& dispatcher_in, EventHub& events_in, std::string token_in)
      : dispatcher(dispatcher_in),
        events(events_in),
        token(std::move(token_in)),
        page(make_page()) {}

  static std::string make_page() {
    const PageAsset* index = find_page_asset("/index.html");
    return index == nullptr ? std::string() : inject_bridge_script(index->bytes);
  }

  void install_routes() {
    server.new_task_queue = [] { return new httplib::ThreadPool(k_server_threads); };
    server.set_payload_max_length(k_max_body_bytes);
    // httplib writes an answer's head and body separately; with Nagle's
    // algorithm that meets the client's delayed ACK and stalls every call.
    server.set_tcp_nodelay(true);
    // httplib's default turns on SO_REUSEPORT, which would let a second host
    // bind the same port and take a share of the page's connections. Plain
    // SO_REUSEADDR still allows a restart on the port at once. Close-on-exec
    // keeps the port from living on in the folder opener or the game.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    server.set_default_headers({
        {"Content-Security-Policy", std::string(config::k_content_security_policy)},
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-store"},
    });
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value_count("Host") == 1 &&
          is_allowed_host(req.get_header_value("Host"), port)) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      answer_text(res, 403, "request refused: unexpected Host header");
      return httplib::Server::HandlerResponse::Handled;
    });
    // httplib would otherwise put the exception's text into a response header.
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          answer_text(res, 500, "internal error of the devserver");
        });

    server.Post(R"(/invoke/(.+))",
                [this](const httplib::Request& req, httplib::Response& res) { invoke(req, res); });
    server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
      open_events(req, res);
    });
    server.Get("/", [this](const httplib::Request&, httplib::Response& res) { serve_page(res); });
    server.Get("/index.html",
               [this](const httplib::Request&, httplib::Response& res) { serve_page(res); });
    server.Get(std::string(k_bridge_path), [](const httplib::Request&, httplib::Response& res) {
      const std::string_view script = bridge_script();
      res.set_content(script.data(), script.size(), "text/javascript; charset=utf-8");
    });
    server.Get(R"(/.+)", [](const httplib::Request& req, httplib::Response& res) {
      const PageAsset* asset = find_page_asset(req.path);
      if (asset == nullptr) {
        answer_text(res, 404, "not found");
        return;
      }
      res.set_content(asset->bytes.data(), asset->bytes.size(), std::string(asset->mime));
    });
  }

  void serve_page(httplib::Response& res) {
    if (page.empty()) {
      answer_text(res, 404, "the page is not built into this devserver");
      return;
    }
    res.set_content(page, "text/html; charset=utf-8");
  }

  void invoke(const httplib::Request& req, httplib::Response& res) {
    // The token comes first: without it nothing about the call is looked at.
    if (req.get_header_value_count(std::string(k_token_header)) != 1 ||
        !token_matches(req.get_header_value(std::string(k_token_header)), token)) {
      answer_text(res, 403, "missing or wrong launcher token");
      return;
    }
    const std::string name = req.matches[1];
    Json args = Json::object();
    if (!req.body.empty()) {
      auto parsed = parse_strict_json(req.body);
      if (!parsed || !parsed->is_object()) {
        answer_text(res, 400,
                    "invalid arguments for command `" + name + "`: the body must be a JSON object" +
                        (parsed ? std::string() : ": " + parsed.error()));
        return;
      }
      args = std::move(*parsed);
    }

    const WaitingCall counted(*this);
    if (mode.load() == Mode::Restarting) {
      wait_for_the_restart(res);
      return;
    }
    auto pending = std::make_shared<PendingCall>();
    const auto accepted =
        dispatcher.dispatch(name, std::move(args), [pending](CommandResult result) {
          {
            std::lock_guard lock(pending->mutex);
            pending->result = std::move(result);
          }
          pending->done.notify_all();
        });
    if (accepted == CommandDispatcher::Dispatch::UnknownCommand) {
      answer_text(res, 404, "unknown command `" + name + "`");
      return;
    }

    std::unique_lock lock(pending->mutex);
    for (;;) {
      // A restart comes first: once it has begun, no answer may go out, not
      // even one that has just arrived.
      if (mode.load() == Mode::Restarting) {
        lock.unlock();
        wait_for_the_restart(res);
        return;
      }
      if (pending->result) {
        break;
      }
      if (mode.load() == Mode::Stopping) {
        lock.unlock();
        answer_text(res, 503, "the devserver is shutting down");
        return;
      }
      pending->done.wait_for(lock, k_wait_step);
    }
    const CommandResult& result = *pending->result;
    if (result.has_value()) {
      res.status = 200;
      res.set_content(result.value().dump(-1, ' ', false, Json::error_handler_t::replace),
                      k_json_type);
    } else {
      answer_text(res, 400, result.error());
    }
  }

  // Counts a request from before it dispatches until it leaves, so that a
  // restart knows when every one of them has been cut or answered.
  class WaitingCall {
   public:
    explicit WaitingCall(Impl& impl) : m_impl(impl) {
      std::lock_guard lock(m_impl.cut_mutex);
      ++m_impl.waiting_calls;
    }
    ~WaitingCall() {
      {
        std::lock_guard lock(m_impl.cut_mutex);
        --m_impl.waiting_calls;
      }
      m_impl.cut_changed.notify_all();
    }
    WaitingCall(const WaitingCall&) = delete;
    WaitingCall& operator=(const WaitingCall&) = delete;

   private:
    Impl& m_impl;
  };

  // A call cut by a restart: it is never answered, and its connection closes
  // when the process image is replaced. Only a host that is destroyed instead
  // (in process, in tests) lets it go, as a shutdown would.
  void wait_for_the_restart(httplib::Response& res) {
    std::unique_lock lock(cut_mutex);
    ++cut_calls;
    cut_changed.notify_all();
    cut_changed.wait(lock, [this] { return cut_released; });
    lock.unlock();
    answer_text(res, 503, "the devserver is shutting down");
  }

  void open_events(const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value_count("token") != 1 ||
        !token_matches(req.get_param_value("token"), token)) {
      answer_text(res, 403, "missing or wrong launcher token");
      return;
    }
    std::shared_ptr<EventSubscription> subscription = events.subscribe();
    res.set_chunked_content_provider(
        "text/event-stream", [subscription](std::size_t, httplib::DataSink& sink) {
          std::vector<std::string> frames = subscription->wait_frames(k_stream_keepalive);
          if (frames.empty()) {
            if (subscription->ended()) {
              sink.done();
              return true;
            }
            static constexpr std::string_view k_keepalive = ": keep-alive\n\n";
            return sink.write(k_keepalive.data(), k_keepalive.size());
          }
          for (const std::string& frame : frames) {
            if (!sink.write(frame.data(), frame.size())) {
              return false;  // the reader is gone; the subscription ends with us
            }
          }
          return true;
        });
  }

  CommandDispatcher& dispatcher;
  EventHub& events;
  const std::string token;
  const std::string page;
  httplib::Server server;
  int port = 0;
  enum class Mode { Serving, Stopping, Restarting };
  std::atomic<Mode> mode{Mode::Serving};
  std::atomic<bool> stopped{false};
  std::atomic<bool> listen_ended{false};
  // Requests inside `invoke`, and how many of them a restart has cut.
  std::mutex cut_mutex;
  std::condition_variable cut_changed;
  int waiting_calls = 0;
  int cut_calls = 0;
  bool cut_released = false;
  std::thread thread;
};

DevServer::DevServer(CommandDispatcher& dispatcher, EventHub& events, std::string token)
    : m_impl(std::make_unique<Impl>(dispatcher, events, std::move(token))) {
  m_impl->install_routes();
}

DevServer::~DevServer() {
  stop();
  join();
}

Result<int, std::string> DevServer::bind(std::uint16_t port) {
  const int bound = port == 0 ? m_impl->server.bind_to_any_port("127.0.0.1")
                              : (m_impl->server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    return fail("cannot listen on 127.0.0.1:" + std::to_string(port) +
                (port == 0 ? std::string() : " (is the port in use?)"));
  }
  m_impl->port = bound;
  return bound;
}

void DevServer::start() {
  Impl* impl = m_impl.get();
  impl->thread = std::thread([impl] {
    impl->server.listen_after_bind();
    impl->listen_ended = true;
  });
  // httplib's stop() does nothing until the server runs, so a stop() that
  // came too early would leave it serving forever.
  while (!impl->server.is_running() && !impl->listen_ended.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void DevServer::stop() {
  Impl::Mode serving = Impl::Mode::Serving;
  m_impl->mode.compare_exchange_strong(serving, Impl::Mode::Stopping);
  if (m_impl->stopped.exchange(true)) {
    return;
  }
  m_impl->events.close();
  m_impl->server.stop();
}

void DevServer::stop_for_restart() {
  Impl::Mode serving = Impl::Mode::Serving;
  m_impl->mode.compare_exchange_strong(serving, Impl::Mode::Restarting);
  stop();
  // Each waiting call sees the restart within one wait step.
  std::unique_lock lock(m_impl->cut_mutex);
  m_impl->cut_changed.wait(
      lock, [impl = m_impl.get()] { return impl->cut_calls >= impl->waiting_calls; });
}

void DevServer::join() {
  {
    std::lock_guard lock(m_impl->cut_mutex);
    m_impl->cut_released = true;
  }
  m_impl->cut_changed.notify_all();
  if (m_impl->thread.joinable()) {
    m_impl->thread.join();
  }
}

}  // namespace quilmora::devserver
