#pragma once
// A Drasl-compatible authentication server, on a LoopbackServer: the demo
// community's Drasl, and the tests' Drasl double.
// It answers the way a real Drasl server does (status codes, bodies,
// redirects) for the Yggdrasil sign-in and token check, the JSON API
// (login, current user) and the web registration form, and records every
// request.
//
// Its data (users, players, tokens, invites) lives in `DraslState`, which
// tests read and change through `with_state`. A `ScriptedAnswer` replaces the
// normal answer of one endpoint, for faults a real server or network can
// produce (a malformed body, an unexpected status).
//
// Thread-safe: the handlers and `with_state` take the same lock.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "demo/server/loopback_server.hpp"

namespace quilmora::testing {

struct DraslPlayer {
  std::string uuid;  // dashed, lower case
  std::string name;
  std::string skin_model = "classic";
  std::optional<std::string> skin_url;
  std::optional<std::string> cape_url;
};

struct DraslUser {
  std::string username;
  std::string password;
  // Set instead of `password` for a user read back from a saved state, which
  // keeps only this: sha256 hex of "<uuid>:<password>".
  std::string password_sha256;
  bool locked = false;
  bool is_admin = false;
  std::string uuid;  // the user's own id, dashed
  std::vector<DraslPlayer> players;

  bool password_matches(std::string_view given) const;
};

struct DraslAccessToken {
  std::string client_token;
  std::string username;
  std::string player_uuid;  // dashed
};

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location;  // sent as the Location header when not empty
};

struct DraslState {
  std::vector<DraslUser> users;
  std::map<std::string, DraslAccessToken> access_tokens;  // by access token
  std::map<std::string, std::string> api_tokens;          // API token -> username

  // Web registration.
  // How the web pages answer, by Drasl release. Drasl 3.x sends a created
  // account to /web/user (which, without its browser cookie, sends the
  // client on to the front page) and keeps its messages in __Host- cookies
  // that are Secure, so a client on plain http keeps neither. Older releases
  // sent a created account to /web/player/<name> and used plain cookies.
  enum class WebRelease { Legacy, Drasl3 };
  WebRelease web_release = WebRelease::Legacy;
  bool require_invite = false;
  std::set<std::string> invites;
  // The registration page; "{error}" is replaced by the flash message the
  // browser brings back in its errorMessage cookie (empty without one).
  std::string registration_page =
      "<!doctype html><html><body><h1>Register</h1><p class=\"error\">{error}</p>"
      "<form action=\"/web/register\" method=\"post\"></form></body></html>";

  // Replacements of the normal answers (nullopt: answer normally).
  std::optional<ScriptedAnswer> authenticate_answer;
  std::optional<ScriptedAnswer> validate_answer;
  std::optional<ScriptedAnswer> api_login_answer;
  std::optional<ScriptedAnswer> api_user_answer;
  std::optional<ScriptedAnswer> register_answer;
  std::optional<ScriptedAnswer> player_update_answer;

  // Skin pictures served under /web/texture/skin/, by file name.
  std::map<std::string, std::string> skin_textures;

  std::uint64_t next_serial = 1;

  DraslUser* find_user(std::string_view username);
  // The user whose API token an "Authorization: Bearer <token>" header holds.
  DraslUser* find_user_by_authorization(std::string_view authorization);
};

class DraslDouble {
 public:
  // Serves the server's routes under `mount_prefix` (for example "/auth"), as
  // a Drasl behind a reverse proxy path would be. Starts serving at once, on
  // `preferred_port` when it is given and free (LoopbackServer::start).
  explicit DraslDouble(std::string mount_prefix = "", int preferred_port = 0);
  DraslDouble(const DraslDouble&) = delete;
  DraslDouble& operator=(const DraslDouble&) = delete;

  // "http://127.0.0.1:<port>" followed by the mount prefix.
  std::string base_url() const;
  int port() const { return m_server.port(); }
  // base_url() + "/authlib-injector": the value of `auth_api`.
  std::string auth_api() const;

  // Adds a user with one player of the same name; returns the player's
  // dashed uuid.
  std::string add_user(std::string username, std::string password);

  void with_state(const std::function<void(DraslState&)>& change);
  DraslState state() const;
  // Called, under the state's lock, after every request that changed the
  // accounts, sessions or skins (registration, sign-in, skin upload); not
  // after with_state.
  void on_change(std::function<void(const DraslState&)> changed);

  // Every request that reached the server, in order (any path).
  std::vector<RecordedRequest> requests() const { return m_server.requests(); }
  // The requests to one route (the mount prefix followed by `path`), with
  // their bodies, recorded by the route's handler before it answers.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();
  LoopbackServer& server() { return m_server; }

 private:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  void add_routes();
  // Runs the on_change callback; the caller holds m_mutex.
  void changed() const;
  // `handler`, recording each request with its body first.
  Handler recorded(Handler handler);
  std::string route(std::string_view path) const;

  std::string m_prefix;
  LoopbackServer m_server;
  mutable std::mutex m_mutex;
  DraslState m_state;
  std::function<void(const DraslState&)> m_on_change;
  mutable std::mutex m_records_mutex;
  std::vector<RecordedRequest> m_records;
};

}  // namespace quilmora::testing
