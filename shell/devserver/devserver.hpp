#pragma once
// The HTTP face of the loopback devserver, on 127.0.0.1 only.
//
//   POST /invoke/<command>  header X-Launcher-Token; body: JSON object of
//                           arguments (empty body: {}). 200 with the JSON
//                           result; 400 with a JSON string (the command's error
//                           text, or the bridge's for bad arguments); 403 for a
//                           missing or wrong token; 404 for an unknown command.
//   GET /events?token=T     Server-Sent Events: one frame per native event.
//   GET /, /index.html      the page, with the bridge script added;
//   GET /bridge.js, page files.
//
// Every request must carry Host 127.0.0.1:<port> or localhost:<port>, which
// keeps pages of other sites that resolve their name to 127.0.0.1 (DNS
// rebinding) away from the commands. No CORS headers are ever sent.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands/command_registry.hpp"
#include "core/result.hpp"
#include "shell/devserver/event_hub.hpp"

namespace quilmora::devserver {

inline constexpr std::string_view k_token_header = "X-Launcher-Token";

// Exact Host values allowed for a server on `port`.
bool is_allowed_host(std::string_view host, int port);

// Compares in time independent of where the texts differ.
bool token_matches(std::string_view given, std::string_view expected);

class DevServer {
 public:
  // `dispatcher` and `events` must outlive the host.
  DevServer(CommandDispatcher& dispatcher, EventHub& events, std::string token);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds 127.0.0.1:`port` (0: any free port) and returns the bound port.
  // Connections wait in the backlog until `start`.
  Result<int, std::string> bind(std::uint16_t port);

  // Serves on a background thread.
  void start();

  // Stops accepting connections, releases the requests that wait for a
  // command's answer (503) and ends the event streams. Requests already
  // being written finish on the server's threads; `stop` does not wait for
  // them. Idempotent.
  void stop();

  // Stops as `stop` does, for a restart: requests that wait for a command's
  // answer are cut instead of answered. They get no answer at all, not even
  // one that arrives now; their connections close when the restart replaces
  // the process. Returns once every such request has been cut, so nothing is
  // answered after it. A host destroyed instead of restarted (in process)
  // releases them as `stop` would.
  void stop_for_restart();

  // Waits for the serving thread after `stop` or `stop_for_restart`.
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace quilmora::devserver
