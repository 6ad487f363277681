/*
 * Plays a Drasl server over HTTP: sign-in and token checks, the JSON API, web registration and
 * skins, all answered from one DraslState. The constructor registers the routes and then starts
 * the server. Handlers that use the state hold m_mutex throughout; on routes that have a scripted
 * answer, it wins over the normal one. A successful sign-in, registration or skin update calls
 * changed() before it answers, still under the lock. Requests are recorded first, under a separate
 * lock. Tokens and uuids are derived from next_serial, not from chance.
 */
#include "demo/server/drasl_double.hpp"

#include "core/crypto.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace quilmora::testing {

namespace {

using nlohmann::json;

std::string without_dashes(std::string_view uuid) {
  std::string out;
  for (const char c : uuid) {
    if (c != '-') {
      out.push_back(c);
    }
  }
  return out;
}

// A dashed lower-case uuid that differs for every serial.
std::string make_uuid(std::uint64_t serial, unsigned kind) {
  char text[40];
  // Serial 5 and kind 1 give 5eed0001-0005-4001-8000-000000000005: 36 characters and the NUL in a
  // buffer of 40. The kind separates an account's uuid from its player's when both use one serial.
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012llx", 0x5eed0000u + kind,
                static_cast<unsigned>(serial & 0xffffu), kind & 0xfffu,
                static_cast<unsigned>((serial >> 16) & 0xfffu),
                static_cast<unsigned long long>(serial));
  return text;
}

// Shaped like Drasl's tokens: a JWT for Yggdrasil, 22 base62 characters for
// the API.
std::string make_access_token(std::uint64_t serial) {
  return "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzZXJpYWwiOiI" + std::to_string(serial) +
         "In0.c2lnbmF0dXJl";
}

std::string make_api_token(std::uint64_t serial) {
  static constexpr char k_alphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string token;
  // A 64-bit value has at most 11 base-62 digits, so the serial and the round number are added
  // back after each division; without them the later characters would all be '0'. The arithmetic
  // may wrap, which is defined for unsigned values, and the same serial gives the same token.
  std::uint64_t value = serial * 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 22; ++i) {
    token.push_back(k_alphabet[value % 62]);
    value = value / 62 + serial * 31 + static_cast<std::uint64_t>(i);
  }
  return token;
}

void answer_json(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

void answer_message(httplib::Response& response, int status, std::string_view message) {
  answer_json(response, status, json{{"message", message}});
}

// Lets a route's normal answer be overridden: true means the response is filled in and the handler
// must return at once. The script is not used up, so it keeps answering until the state is
// changed.
bool answer_scripted(const std::optional<ScriptedAnswer>& scripted, httplib::Response& response) {
  if (!scripted) {
    return false;
  }
  response.status = scripted->status;
  if (!scripted->location.empty()) {
    response.set_header("Location", scripted->location);
  }
  if (!scripted->body.empty() || scripted->status != 204) {
    response.set_content(scripted->body, scripted->content_type);
  }
  return true;
}

std::optional<json> parse_body(const httplib::Request& request) {
  // With exceptions off, a malformed body comes back as discarded. Arrays and bare values are
  // refused too, because the callers look up members by name.
  json body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) {
    return std::nullopt;
  }
  return body;
}

std::string string_member(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    return {};
  }
  return found->get<std::string>();
}

json player_json(const DraslUser& user, const DraslPlayer& player) {
  return json{{"userUuid", user.uuid},
              {"name", player.name},
              {"uuid", player.uuid},
              {"offlineUuid", player.uuid},
              {"fallbackPlayer", player.name},
              {"skinModel", player.skin_model},
              {"skinUrl", player.skin_url ? json(*player.skin_url) : json(nullptr)},
              {"capeUrl", player.cape_url ? json(*player.cape_url) : json(nullptr)},
              {"createdAt", "2026-01-01T00:00:00Z"},
              {"nameLastChangedAt", "2026-01-01T00:00:00Z"}};
}

json user_json(const DraslUser& user) {
  json players = json::array();
  for (const DraslPlayer& player : user.players) {
    players.push_back(player_json(user, player));
  }
  return json{{"isAdmin", user.is_admin},  {"isLocked", user.locked},        {"uuid", user.uuid},
              {"username", user.username}, {"preferredLanguage", "en"},      {"maxPlayerCount", 1},
              {"players", players},        {"oidcIdentities", json::array()}};
}

// Accepts 1 to 16 ASCII letters, digits and underscores; the plain ranges do not depend on the
// locale as isalnum does. The registration redirect puts the name into a path unescaped and relies
// on this set.
bool valid_player_name(std::string_view name) {
  if (name.empty() || name.size() > 16) {
    return false;
  }
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

// Cookie values are written and read here by hand: cpp-httplib's own
// encoders are not part of its public interface.
std::string cookie_escape(std::string_view text) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // char may be signed: without the cast a byte such as 0xC3 would be negative and the shift
    // would index before k_hex. As unsigned it gives 12 and 3, so "%C3"; a space gives "%20".
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(k_hex[byte >> 4]);
      out.push_back(k_hex[byte & 0x0f]);
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Percent escapes decoded and '+' read as a space; a malformed escape stays
// as it is.
std::string cookie_unescape(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '+') {
      out.push_back(' ');
    } else if (text[at] == '%' && at + 2 < text.size() && hex_digit(text[at + 1]) >= 0 &&
               hex_digit(text[at + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, 'A'. The loop's own step passes the '%' and the extra 2 the
      // digits. The size test above keeps at + 2 inside the text, so a trailing "%4" is copied
      // unchanged.
      out.push_back(static_cast<char>(hex_digit(text[at + 1]) * 16 + hex_digit(text[at + 2])));
      at += 2;
    } else {
      out.push_back(text[at]);
    }
  }
  return out;
}

// Walks the Cookie header pair by pair and returns the first match, decoded; a missing cookie and
// an empty one both give an empty string. In "a=1; b=2" the first pair ends at 3, so the next
// starts at 4 and loses its leading space.
std::string cookie_value(const httplib::Request& request, std::string_view name) {
  const std::string cookies = request.get_header_value("Cookie");
  std::size_t start = 0;
  while (start < cookies.size()) {
    std::size_t end = cookies.find(';', start);
    if (end == std::string::npos) {
      end = cookies.size();
    }
    std::string_view pair(cookies.data() + start, end - start);
    while (!pair.empty() && pair.front() == ' ') {
      pair.remove_prefix(1);
    }
    // The '=' must follow the name directly, or "errorMessage" would also match a cookie called
    // "errorMessages".
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      return cookie_unescape(pair.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

// A plain password, when set, wins over the hash. Otherwise the hash of uuid, a colon and the
// given text is compared as hex text, so the stored hash must use sha256_hex's letter case and the
// uuid must not change after it was made.
bool DraslUser::password_matches(std::string_view given) const {
  if (!password.empty() || password_sha256.empty()) {
    return password == given;
  }
  return sha256_hex(uuid + ":" + std::string(given)) == password_sha256;
}

// Matches the name exactly, case included. The pointer goes into the users vector, so use it only
// under the lock and before a user is added or removed.
DraslUser* DraslState::find_user(std::string_view username) {
  for (DraslUser& user : users) {
    if (user.username == username) {
      return &user;
    }
  }
  return nullptr;
}

// Goes from token to username to user, so a token whose user is gone gives null just like an
// unknown one. The prefix test is case-sensitive: "Bearer abc" looks up "abc".
DraslUser* DraslState::find_user_by_authorization(std::string_view authorization) {
  constexpr std::string_view k_bearer = "Bearer ";
  if (!authorization.starts_with(k_bearer)) {
    return nullptr;
  }
  auto found = api_tokens.find(std::string(authorization.substr(k_bearer.size())));
  return found == api_tokens.end() ? nullptr : find_user(found->second);
}

DraslDouble::DraslDouble(std::string mount_prefix, int preferred_port)
    : m_prefix(std::move(mount_prefix)) {
  // Routes go in before the server starts, as it answers on its own threads from then on and the
  // route table must not change under them.
  add_routes();
  m_server.start(preferred_port);
}

std::string DraslDouble::base_url() const {
  return m_server.url(m_prefix);
}

std::string DraslDouble::auth_api() const {
  return base_url() + "/authlib-injector";
}

std::string DraslDouble::route(std::string_view path) const {
  return m_prefix + std::string(path);
}

// Adds an account with one player of the same name and returns the player's uuid, not the
// account's. Both uuids come from one serial and differ in their kind, so the serial moves on
// once, after both.
std::string DraslDouble::add_user(std::string username, std::string password) {
  std::string player_uuid;
  with_state([&](DraslState& state) {
    DraslUser user;
    user.username = username;
    user.password = std::move(password);
    user.uuid = make_uuid(state.next_serial, 1);
    player_uuid = make_uuid(state.next_serial, 2);
    ++state.next_serial;
    DraslPlayer player;
    player.uuid = player_uuid;
    player.name = std::move(username);
    user.players.push_back(std::move(player));
    state.users.push_back(std::move(user));
  });
  return player_uuid;
}

// Runs the given function under the lock. The reference must not be kept beyond the call, and
// edits made here do not call changed() by themselves.
void DraslDouble::with_state(const std::function<void(DraslState&)>& change) {
  std::lock_guard lock(m_mutex);
  change(m_state);
}

DraslState DraslDouble::state() const {
  std::lock_guard lock(m_mutex);
  return m_state;
}

void DraslDouble::on_change(std::function<void(const DraslState&)> changed) {
  std::lock_guard lock(m_mutex);
  m_on_change = std::move(changed);
}

// The handlers call this with m_mutex held, so the state cannot change while the callback reads
// it; a slow callback holds up the other handlers that need the lock.
void DraslDouble::changed() const {
  if (m_on_change) {
    m_on_change(m_state);
  }
}

std::vector<RecordedRequest> DraslDouble::requests_to(std::string_view path) const {
  const std::string wanted = route(path);
  std::lock_guard lock(m_records_mutex);
  std::vector<RecordedRequest> matching;
  for (const RecordedRequest& request : m_records) {
    if (request.path == wanted) {
      matching.push_back(request);
    }
  }
  return matching;
}

void DraslDouble::clear_requests() {
  m_server.clear_requests();
  std::lock_guard lock(m_records_mutex);
  m_records.clear();
}

// The Drasl routes keep their own records (requests_to), bodies included,
// taken before the handler answers.
DraslDouble::Handler DraslDouble::recorded(Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& request,
                                              httplib::Response& response) {
    {
      // The record is built before the lock is taken, and the block ends before the handler runs,
      // so a slow handler does not delay the recording of other requests or a call to
      // requests_to().
      RecordedRequest record = record_of(request);
      std::lock_guard lock(m_records_mutex);
      m_records.push_back(std::move(record));
    }
    handler(request, response);
  };
}

void DraslDouble::add_routes() {
  httplib::Server& http = m_server.http();

  http.Post(
      route("/authlib-injector/authserver/authenticate"),
      recorded([this](const httplib::Request& request, httplib::Response& response) {
        // Held to the end of the handler: user and player refer into m_state, which another
        // request could otherwise change under them.
        std::lock_guard lock(m_mutex);
        if (answer_scripted(m_state.authenticate_answer, response)) {
          return;
        }
        auto body = parse_body(request);
        DraslUser* user = body ? m_state.find_user(string_member(*body, "username")) : nullptr;
        // user is null whenever the body did not parse, so *body is read only after that test.
        // Unknown name, wrong password and locked account share one answer.
        if (user == nullptr || !user->password_matches(string_member(*body, "password")) ||
            user->locked) {
          answer_json(response, 403,
                      json{{"path", "/authlib-injector/authserver/authenticate"},
                           {"error", "ForbiddenOperationException"},
                           {"errorMessage", "Invalid credentials. Invalid username or password."}});
          return;
        }
        const std::uint64_t serial = m_state.next_serial++;
        const std::string access_token = make_access_token(serial);
        const std::string client_token = string_member(*body, "clientToken");
        // front() needs at least one player; add_user() and the registration route give each
        // account they create one.
        const DraslPlayer& player = user->players.front();
        m_state.access_tokens[access_token] =
            DraslAccessToken{client_token, user->username, player.uuid};
        json profile{{"id", without_dashes(player.uuid)}, {"name", player.name}};
        json answer{{"accessToken", access_token},
                    {"clientToken", client_token},
                    {"availableProfiles", json::array({profile})}};
        if (body->contains("agent")) {
          answer["selectedProfile"] = profile;
        }
        if (body->value("requestUser", false)) {
          answer["user"] = json{{"id", without_dashes(user->uuid)}, {"properties", json::array()}};
        }
        changed();
        answer_json(response, 200, answer);
      }));

  http.Post(route("/authlib-injector/authserver/validate"),
            recorded([this](const httplib::Request& request, httplib::Response& response) {
              std::lock_guard lock(m_mutex);
              if (answer_scripted(m_state.validate_answer, response)) {
                return;
              }
              auto body = parse_body(request);
              if (body) {
                auto found = m_state.access_tokens.find(string_member(*body, "accessToken"));
                const std::string client_token = string_member(*body, "clientToken");
                // The client token is optional: without it the access token alone decides, but
                // when sent it must be the one given at sign-in. A match ends in 204 without a
                // body; all else falls through to 403.
                if (found != m_state.access_tokens.end() &&
                    (client_token.empty() || client_token == found->second.client_token)) {
                  response.status = 204;
                  return;
                }
              }
              response.status = 403;
            }));

  http.Post(route("/drasl/api/v2/login"),
            recorded([this](const httplib::Request& request, httplib::Response& response) {
              std::lock_guard lock(m_mutex);
              if (answer_scripted(m_state.api_login_answer, response)) {
                return;
              }
              auto body = parse_body(request);
              DraslUser* user =
                  body ? m_state.find_user(string_member(*body, "username")) : nullptr;
              // Unlike authenticate, this route tells the reasons apart: 401 for an unknown name
              // or a wrong password, each with its own message, and 403 for a lock, which is
              // reported only after the password matched.
              if (user == nullptr) {
                return answer_message(response, 401, "User not found.");
              }
              if (!user->password_matches(string_member(*body, "password"))) {
                return answer_message(response, 401, "Incorrect password.");
              }
              if (user->locked) {
                return answer_message(response, 403, "User is locked.");
              }
              const std::string api_token = make_api_token(m_state.next_serial++);
              m_state.api_tokens[api_token] = user->username;
              changed();
              answer_json(response, 200, json{{"user", user_json(*user)}, {"apiToken", api_token}});
            }));

  http.Get(route("/drasl/api/v2/user"),
           recorded([this](const httplib::Request& request, httplib::Response& response) {
             std::lock_guard lock(m_mutex);
             if (answer_scripted(m_state.api_user_answer, response)) {
               return;
             }
             DraslUser* user =
                 m_state.find_user_by_authorization(request.get_header_value("Authorization"));
             if (user == nullptr) {
               return answer_message(response, 401, "Unknown API token");
             }
             answer_json(response, 200, user_json(*user));
           }));

  http.Post(
      route("/web/register"),
      recorded([this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(m_mutex);
        if (answer_scripted(m_state.register_answer, response)) {
          return;
        }
        const std::string player_name = request.get_param_value("playerName");
        const std::string password = request.get_param_value("password");
        const std::string invite = request.get_param_value("inviteCode");
        std::string return_url = request.get_param_value("returnUrl");
        if (return_url.empty()) {
          return_url = route("/web/registration");
        }
        // The first failing test sets the message and the rest are skipped, so a request with both
        // a bad invite and a bad name hears of the invite. A message still empty after the chain
        // means the registration is accepted.
        std::string refusal;
        if (!request.get_param_value("email").empty()) {
          refusal = "You are now covered in bee stings.";
        } else if (m_state.require_invite && invite.empty()) {
          refusal = "Registration requires an invite.";
        } else if (m_state.require_invite && !m_state.invites.contains(invite)) {
          refusal = "Invite not found.";
        } else if (!valid_player_name(player_name)) {
          refusal = "Invalid username: can't contain those characters.";
        } else if (m_state.find_user(player_name) != nullptr) {
          refusal = "That username is taken.";
        } else if (password.size() < 8) {
          refusal = "Invalid password: must be longer than 8 characters";
        }
        // Selects the cookie names and the landing page. Browsers accept a __Host- cookie only
        // with Secure, Path=/ and no Domain, so these attributes must stay with the prefix.
        const bool drasl3 = m_state.web_release == DraslState::WebRelease::Drasl3;
        if (!refusal.empty()) {
          // Drasl keeps the message for the next page in a cookie and
          // sends the browser back to the form.
          response.set_header(
              "Set-Cookie",
              (drasl3 ? "__Host-errorMessage=" : "errorMessage=") + cookie_escape(refusal) +
                  (drasl3 ? "; Path=/; Secure; HttpOnly; SameSite=Strict" : "; Path=/; HttpOnly"));
          response.set_redirect(return_url, 303);
          return;
        }
        // An invite is used up only after all tests have passed, so a refused attempt can be
        // repeated with it.
        if (m_state.require_invite) {
          m_state.invites.erase(invite);
        }
        DraslUser user;
        user.username = player_name;
        user.password = password;
        user.uuid = make_uuid(m_state.next_serial, 1);
        DraslPlayer player;
        player.uuid = make_uuid(m_state.next_serial, 2);
        player.name = player_name;
        user.players.push_back(std::move(player));
        ++m_state.next_serial;
        m_state.users.push_back(std::move(user));
        // With next_serial at 5, both uuids use 5, this token uses 6, and 7 is left for the next
        // request. The token is not added to api_tokens, so the JSON API does not know it.
        const std::string browser_token = make_api_token(m_state.next_serial++);
        changed();
        if (drasl3) {
          response.set_header("Set-Cookie", "__Host-browserToken=" + browser_token +
                                                "; Path=/; Secure; HttpOnly; SameSite=Strict");
          response.set_redirect(route("/web/user"), 303);
          return;
        }
        response.set_header("Set-Cookie", "browserToken=" + browser_token + "; Path=/; HttpOnly");
        // The name can go into the path as it is: valid_player_name() allows just the characters
        // that the /web/player route matches.
        response.set_redirect(route("/web/player/") + player_name, 303);
      }));

  // Drasl 3.x's account page: a browser without its cookie goes on to the
  // front page.
  http.Get(route("/web/user"),
           recorded([this](const httplib::Request& request, httplib::Response& response) {
             if (cookie_value(request, "__Host-browserToken").empty()) {
               response.set_redirect(route("/"), 303);
               return;
             }
             response.set_content("<!doctype html><html><body><h1>Your account</h1></body></html>",
                                  "text/html");
           }));
  http.Get(
      route("/"), recorded([](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            "<!doctype html><html><body><h1>Drasl</h1><a href=\"web/registration\">Register</a>"
            "</body></html>",
            "text/html");
      }));

  http.Get(route("/web/registration"),
           recorded([this](const httplib::Request& request, httplib::Response& response) {
             std::lock_guard lock(m_mutex);
             std::string page = m_state.registration_page;
             const std::string error = cookie_value(request, "errorMessage");
             if (auto marker = page.find("{error}"); marker != std::string::npos) {
               // 7 is the length of "{error}". Without the cookie the marker is replaced by
               // nothing, and the stored page keeps its marker because this is a copy.
               page.replace(marker, 7, error);
             }
             response.set_content(page, "text/html");
           }));

  http.Get(route(R"(/web/player/([A-Za-z0-9_]+))"),
           recorded([](const httplib::Request& request, httplib::Response& response) {
             response.set_content("<!doctype html><html><body><h1>" + request.matches[1].str() +
                                      "</h1></body></html>",
                                  "text/html");
           }));

  // Skins: the player update of the JSON API and the pictures it serves.
  http.Patch(route(R"(/drasl/api/v2/players/([0-9a-fA-F-]+))"),
             recorded([this](const httplib::Request& request, httplib::Response& response) {
               std::lock_guard lock(m_mutex);
               if (answer_scripted(m_state.player_update_answer, response)) {
                 return;
               }
               DraslUser* user =
                   m_state.find_user_by_authorization(request.get_header_value("Authorization"));
               if (user == nullptr) {
                 return answer_message(response, 401, "Unknown API token");
               }
               DraslPlayer* player = nullptr;
               // Searches only the players of the token's own user; another user's uuid gives 404
               // like an unknown one.
               for (DraslPlayer& candidate : user->players) {
                 if (candidate.uuid == request.matches[1].str()) {
                   player = &candidate;
                 }
               }
               if (player == nullptr) {
                 return answer_message(response, 404, "Unknown UUID");
               }
               auto body = parse_body(request);
               if (!body) {
                 return answer_message(response, 400, "Invalid request body.");
               }
               const std::string model = string_member(*body, "skinModel");
               if (model != "classic" && model != "slim") {
                 return answer_message(response, 400, "Invalid skin model.");
               }
               // A new serial gives each upload its own name and URL, so a client that caches by
               // URL fetches the new picture; earlier ones stay in skin_textures.
               const std::string name = "skin" + std::to_string(m_state.next_serial++) + ".png";
               // Decoded before the player is touched, so a bad picture leaves the old skin in
               // place.
               auto picture = base64_decode_strict(string_member(*body, "skinBase64"));
               if (!picture) {
                 return answer_message(response, 400, "Error using that skin: not Base64");
               }
               m_state.skin_textures[name] = std::move(*picture);
               player->skin_model = model;
               player->skin_url = base_url() + "/web/texture/skin/" + name;
               changed();
               answer_json(response, 200, player_json(*user, *player));
             }));

  http.Get(route(R"(/web/texture/skin/([A-Za-z0-9_.]+))"),
           recorded([this](const httplib::Request& request, httplib::Response& response) {
             std::lock_guard lock(m_mutex);
             // The name is a key into skin_textures and not a file path, so nothing is read from
             // disk here.
             const auto found = m_state.skin_textures.find(request.matches[1].str());
             if (found == m_state.skin_textures.end()) {
               response.status = 404;
               return;
             }
             response.set_content(found->second, "image/png");
           }));
}

}  // namespace quilmora::testing
