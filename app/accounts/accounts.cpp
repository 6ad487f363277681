#include "app/accounts/accounts.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "app/accounts/drasl_api.hpp"
#include "app/accounts/service_config.hpp"
#include "app/net/http_client.hpp"
#include "core/error_record.hpp"
#include "core/url_policy.hpp"
#include "core/utf8_text.hpp"

namespace quilmora {

namespace {

using namespace account_text;

constexpr std::size_t k_max_username_bytes = 254;
constexpr std::size_t k_max_password_bytes = 1024;
constexpr std::size_t k_min_registration_password_chars = 8;
constexpr std::size_t k_min_nickname_chars = 3;
constexpr std::size_t k_max_nickname_chars = 16;
constexpr long k_status_no_content = 204;
constexpr long k_status_forbidden = 403;
constexpr long k_status_server_error = 500;

bool is_nickname(std::string_view nickname) {
  if (nickname.size() < k_min_nickname_chars || nickname.size() > k_max_nickname_chars) {
    return false;
  }
  for (const char c : nickname) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The path of an absolute URL as the HTTP client reports it ("/" when it has
// none).
std::string_view url_path(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return {};
  }
  const std::size_t authority_start = scheme_end + 3;
  const std::size_t path_start = url.find_first_of("/?#", authority_start);
  if (path_start == std::string_view::npos || url[path_start] != '/') {
    return "/";
  }
  const std::size_t path_end = url.find_first_of("?#", path_start);
  return url.substr(path_start, path_end == std::string_view::npos ? std::string_view::npos
                                                                   : path_end - path_start);
}

// Whether a registration answer that ended at `final_url` means the account
// was made. Drasl sends a refusal back to the form's returnUrl, and a created
// account elsewhere: Drasl 3.x to /web/user (and, without its browser cookie,
// on to the front page), older releases to /web/player/<name>. All of these
// lie under the server's base path, which may carry a prefix. The sign-in
// that follows confirms the account; its error is then the result.
bool registration_created_account(std::string_view final_url, std::string_view base_url) {
  std::string_view base_path = url_path(base_url);
  while (base_path.ends_with('/')) {
    base_path.remove_suffix(1);
  }
  const std::string_view path = url_path(final_url);
  if (!path.starts_with(base_path)) {
    return false;
  }
  const std::string_view rest = path.substr(base_path.size());
  constexpr std::string_view k_player_page = "/web/player/";
  return (rest.starts_with(k_player_page) && rest.size() > k_player_page.size()) ||
         rest == "/web/user" || rest == "/" || rest.empty();
}

// The configured authlib-injector root (service-config.json) after the URL
// rule, in the form to request (the rule's normalised reading, so the host
// judged is the host contacted). Fails with the configuration's or the rule's
// text.
Result<std::string, std::string> checked_auth_api(const App& app) {
  auto config = service_config(app);
  if (!config) {
    return fail(config.error());
  }
  auto checked = checked_request_url(config->auth_api);
  if (!checked) {
    return fail(checked.error().display());
  }
  return std::move(*checked);
}

// The registration refusal the page's text points to; keywords are checked
// in this order, so a page that mentions an invite is about the invite.
std::string_view refusal_text(std::string_view body) {
  const std::string lowered = ascii_lower(body);
  if (lowered.find("invite") != std::string::npos) {
    return k_invite_needed;
  }
  if (lowered.find("taken") != std::string::npos || lowered.find("in use") != std::string::npos) {
    return k_nickname_taken;
  }
  if (lowered.find("password") != std::string::npos) {
    return k_password_refused;
  }
  return k_not_created;
}

std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) {
      body.push_back('&');
    }
    body += http::form_encode(name);
    body.push_back('=');
    body += http::form_encode(value);
  }
  return body;
}

// Whether the server still accepts the session's tokens. Anything that
// prevents asking (configuration, URL rule, no connection, a server error)
// counts as accepted: being offline must not sign the player out.
bool session_still_accepted(App& app, const StoredSession& session) {
  auto auth_api = checked_auth_api(app);
  if (!auth_api) {
    return true;
  }
  OrderedJson body = OrderedJson::object();
  body["accessToken"] = session.access_token;
  body["clientToken"] = session.client_token;
  auto text = compact_json(body);
  if (!text) {
    return true;
  }
  auto response = http::send(json_post(yggdrasil_validate_url(*auth_api), std::move(*text)));
  if (!response) {
    return true;
  }
  if (response->status == k_status_no_content) {
    return true;
  }
  if (!http::is_failure_status(response->status)) {
    return false;
  }
  return response->status != k_status_forbidden;
}

// The tokens of the session about to be replaced or forgotten stay secret
// for the rest of the run: a game started with them may still print them
// into a crash report.
void withhold_outgoing_session() {
  std::optional<StoredSession> outgoing;
  (void)SESSION_CACHE.with_lock([&outgoing](SessionCache::State& state) {
    if (state.loaded) {
      outgoing = state.session;
    }
  });
  if (outgoing) {
    withhold_session_tokens(*outgoing);
  }
}

// Forgets the session: the file first, then the cache.
Result<void, std::string> forget_session(App& app) {
  if (auto deleted = delete_session(app); !deleted) {
    return deleted;
  }
  withhold_outgoing_session();
  return replace_cached_session(std::nullopt);
}

}  // namespace

OrderedJson AccountStatus::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["authenticated"] = authenticated;
  out["profile_name"] = profile_name ? OrderedJson(*profile_name) : OrderedJson(nullptr);
  out["profile_id"] = profile_id ? OrderedJson(*profile_id) : OrderedJson(nullptr);
  return out;
}

Result<AccountStatus, std::string> sign_in(App& app, std::string_view username,
                                           std::string_view password) {
  const std::string_view name = trim_white_space(username);
  if (name.empty() || name.size() > k_max_username_bytes || password.empty() ||
      password.size() > k_max_password_bytes) {
    return fail(std::string(k_enter_credentials));
  }
  auto auth_api = checked_auth_api(app);
  if (!auth_api) {
    return fail(auth_api.error());
  }

  OrderedJson body = OrderedJson::object();
  body["agent"] = OrderedJson{{"name", "Minecraft"}, {"version", 1}};
  body["clientToken"] = "quilmora-" + report_id("auth");
  body["password"] = password;
  body["requestUser"] = true;
  body["username"] = name;
  auto text = compact_json(body);
  if (!text) {
    return fail(std::string(k_login_refused));
  }
  auto response = http::send(json_post(yggdrasil_authenticate_url(*auth_api), std::move(*text)));
  // Told apart from a refusal: the page tries again only after these.
  if (!response || response->status >= k_status_server_error) {
    return fail(std::string(k_login_unreachable));
  }
  if (http::is_failure_status(response->status)) {
    return fail(std::string(k_login_refused));
  }

  auto answer = parse_answer(response->body);
  if (!answer) {
    return fail(std::string(k_login_malformed));
  }
  StoredSession session;
  ObjectReader reader = ObjectReader::lenient(*answer);
  reader.read("accessToken", session.access_token);
  reader.read("clientToken", session.client_token);
  reader.read_object("selectedProfile", [&](ObjectReader& profile) {
    profile.read("id", session.profile_id);
    profile.read("name", session.profile_name);
  });
  if (!reader.finish()) {
    return fail(std::string(k_login_malformed));
  }
  if (session.access_token.empty() || session.client_token.empty() || session.profile_id.empty() ||
      session.profile_name.empty()) {
    return fail(std::string(k_login_incomplete));
  }

  // Skin management needs the API token, playing does not: a refused API
  // sign-in still signs the player in.
  if (auto api_token = login_drasl_api(*auth_api, name, password)) {
    session.api_token = std::move(*api_token);
  }

  if (auto saved = save_session(app, session); !saved) {
    return fail(saved.error());
  }
  AccountStatus status{true, session.profile_name, session.profile_id};
  withhold_outgoing_session();
  if (auto cached = replace_cached_session(std::move(session)); !cached) {
    return fail(cached.error());
  }
  return status;
}

Result<AccountStatus, std::string> register_account(App& app, std::string_view player_name,
                                                    std::string_view password,
                                                    std::string_view password_confirmation,
                                                    std::string_view invite_code) {
  const std::string_view nickname = trim_white_space(player_name);
  if (!is_nickname(nickname)) {
    return fail(std::string(k_bad_nickname));
  }
  if (count_chars(password) < k_min_registration_password_chars ||
      password.size() > k_max_password_bytes) {
    return fail(std::string(k_bad_password));
  }
  if (password != password_confirmation) {
    return fail(std::string(k_password_mismatch));
  }
  auto auth_api = checked_auth_api(app);
  if (!auth_api) {
    return fail(auth_api.error());
  }
  auto base = drasl_base_url(*auth_api);
  if (!base) {
    return fail(std::string(k_registration_not_configured));
  }

  http::Request request;
  request.method = "POST";
  request.url = drasl_web_register_url(*base);
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  const std::string return_url = drasl_web_registration_page_url(*base);
  request.body = form_body({{"playerName", nickname},
                            {"password", password},
                            {"email", ""},
                            {"inviteCode", trim_white_space(invite_code)},
                            {"returnUrl", return_url}});
  auto response = http::send(request);
  if (!response || http::is_failure_status(response->status)) {
    return fail(std::string(k_registration_unreachable));
  }
  if (registration_created_account(response->final_url, *base)) {
    return sign_in(app, nickname, password);
  }
  return fail(std::string(refusal_text(response->body)));
}

Result<void, std::string> sign_out(App& app) {
  return forget_session(app);
}

Result<AccountStatus, std::string> check_account_status(App& app) {
  auto session = stored_session(app);
  if (!session) {
    return fail(session.error());
  }
  if (!session->has_value()) {
    return AccountStatus::signed_out();
  }
  const StoredSession& current = **session;
  if (session_still_accepted(app, current)) {
    return AccountStatus{true, current.profile_name, current.profile_id};
  }
  if (auto forgotten = forget_session(app); !forgotten) {
    return fail(forgotten.error());
  }
  return AccountStatus::signed_out();
}

CommandResult login_drasl(App& app, const CommandCall& call) {
  auto status = sign_in(app, call.string("username"), call.string("password"));
  if (!status) {
    return fail(status.error());
  }
  return status->to_json();
}

CommandResult register_drasl(App& app, const CommandCall& call) {
  auto status = register_account(app, call.string("playerName"), call.string("password"),
                                 call.string("passwordConfirmation"), call.string("inviteCode"));
  if (!status) {
    return fail(status.error());
  }
  return status->to_json();
}

CommandResult logout_drasl(App& app, const CommandCall&) {
  if (auto done = sign_out(app); !done) {
    return fail(done.error());
  }
  return OrderedJson(nullptr);
}

CommandResult account_status(App& app, const CommandCall&) {
  auto status = check_account_status(app);
  if (!status) {
    return fail(status.error());
  }
  return status->to_json();
}

void register_account_commands(CommandRegistry& registry) {
  registry.add({"account_status", CommandMode::Network, {}, account_status});
  registry.add({"login_drasl",
                CommandMode::Network,
                {{"username", ArgType::String}, {"password", ArgType::String}},
                login_drasl});
  registry.add({"register_drasl",
                CommandMode::Network,
                {{"playerName", ArgType::String},
                 {"password", ArgType::String},
                 {"passwordConfirmation", ArgType::String},
                 {"inviteCode", ArgType::String}},
                register_drasl});
  registry.add({"logout_drasl", CommandMode::Network, {}, logout_drasl});
}

}  // namespace quilmora
