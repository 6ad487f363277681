/*
 * Serves two commands for the signed-in player's skin: one reports the current skin, the other
 * replaces it. Both look the player up through the API with the stored session, and both end in
 * status_from_player, which turns a player into the JSON status and fetches the picture as a data
 * URL. Pictures go through sanitize_skin_png in both directions, before an upload and after a
 * download. Helpers hand errors back as display text, which the commands return unchanged.
 */
#include "app/skins/skins.hpp"

#include "app/accounts/drasl_api.hpp"
#include "app/accounts/service_config.hpp"
#include "app/accounts/session_store.hpp"
#include "app/net/http_client.hpp"
#include "app/skins/skin_png.hpp"
#include "core/crypto.hpp"
#include "core/url_policy.hpp"

namespace quilmora {
namespace {

// Counts base64 characters, not picture bytes. A picture of the full 1,048,576 bytes encodes to
// 1,398,104 characters and fits; 1,500,000 characters decode to at most 1,125,000 bytes, and
// sanitize_skin_png turns away whatever exceeds its own limit.
constexpr std::size_t k_max_skin_base64_bytes = 1'500'000;
constexpr std::uint64_t k_max_api_answer_bytes = 524'288;

// The defaults are themselves an answer: skin_status returns an untouched SkinStatus when nobody
// is signed in. Changing a default changes what the page is told in that case.
struct SkinStatus {
  bool ready = false;
  bool requires_relogin = false;
  std::optional<std::string> profile_name;
  std::string skin_model = "classic";
  std::optional<std::string> skin_data_url;
  bool has_custom_skin = false;

  OrderedJson to_json() const {
    OrderedJson out = OrderedJson::object();
    out["ready"] = ready;
    out["requiresRelogin"] = requires_relogin;
    // An absent name or picture is written as an explicit null, so the object has the same six
    // keys in every state.
    out["profileName"] = profile_name ? OrderedJson(*profile_name) : OrderedJson(nullptr);
    out["skinModel"] = skin_model;
    out["skinDataUrl"] = skin_data_url ? OrderedJson(*skin_data_url) : OrderedJson(nullptr);
    out["hasCustomSkin"] = has_custom_skin;
    return out;
  }
};

SkinStatus status_from_player(std::string_view auth_api, const DraslApiPlayer& player) {
  SkinStatus status;
  status.ready = true;
  status.profile_name = player.name;
  status.skin_model = player.skin_model.value_or("classic");
  if (player.skin_url) {
    status.skin_data_url = fetch_skin_data_url(auth_api, *player.skin_url);
  }
  // Taken from the URL, not from the fetch above. A skin that is set but cannot be downloaded or
  // cleaned gives hasCustomSkin true with skinDataUrl null.
  status.has_custom_skin = player.skin_url.has_value();
  return status;
}

// The player object of a successful update answer, read leniently.
std::optional<DraslApiPlayer> parse_player_answer(std::string_view body) {
  auto parsed = parse_strict_json(body);
  if (!parsed) {
    return std::nullopt;
  }
  ObjectReader reader = ObjectReader::lenient(*parsed);
  DraslApiPlayer player = read_drasl_player(reader);
  // Whether the fields were readable is known only here, so `player` must not be handed out before
  // finish() succeeds.
  if (!reader.finish()) {
    return std::nullopt;
  }
  return player;
}

// What the server said when it refused: its `message`, or the status.
std::string refusal_text(long status, std::string_view body) {
  // With status 403 and a body of {"message":"no"} this gives "HTTP 403: no". A body that is
  // empty, is not a JSON object or has no string `message` leaves just "HTTP 403".
  std::string text = "HTTP " + std::to_string(status);
  if (auto parsed = parse_strict_json(body); parsed && parsed->is_object()) {
    if (const auto message = parsed->find("message");
        message != parsed->end() && message->is_string()) {
      text += ": " + message->get<std::string>();
    }
  }
  return text;
}

std::string update_failed(std::string_view reason) {
  return std::string(skin_text::k_update_failed) + " " + std::string(reason);
}

// The signed-in session that may manage skins, or the text for why not.
Result<StoredSession, std::string> session_with_api_token(App& app) {
  // Two layers to unwrap: the result fails when the session could not be obtained, and the
  // optional inside it is empty when nobody is signed in.
  auto session = stored_session(app);
  if (!session) {
    return fail(session.error());
  }
  if (!*session) {
    return fail(std::string(skin_text::k_signed_out));
  }
  // Callers rely on this check: apply_skin dereferences api_token without testing it again.
  if (!(*session)->api_token) {
    return fail(std::string(skin_text::k_sign_in_again));
  }
  return std::move(**session);
}

// The page's picture: the data URL prefix dropped, the size bounded before
// decoding, then decoded and cleaned.
Result<std::string, std::string> clean_picture_from_page(std::string_view skin_base64) {
  std::string_view encoded = skin_base64;
  if (encoded.starts_with(k_skin_data_url_prefix)) {
    encoded.remove_prefix(k_skin_data_url_prefix.size());
  }
  // Measured after the prefix is removed, so a bare base64 string and a full data URL have the
  // same room for the picture.
  if (encoded.size() > k_max_skin_base64_bytes) {
    return fail(std::string(skin_text::k_base64_too_large));
  }
  auto bytes = base64_decode_strict(encoded);
  if (!bytes) {
    return fail(std::string(skin_text::k_not_base64));
  }
  return sanitize_skin_png(*bytes);
}

// The PATCH that replaces the player's skin. The player lookup has already
// let `auth_api` through the endpoint rule; the update goes to the same
// normalised address.
Result<http::Request, std::string> skin_update_request(std::string_view auth_api,
                                                       const DraslApiPlayer& player,
                                                       const std::string& api_token,
                                                       const std::string& clean_png,
                                                       const std::string& model) {
  auto checked = checked_request_url(auth_api);
  if (!checked) {
    return fail(checked.error().display());
  }
  auto base = drasl_base_url(*checked);
  if (!base) {
    return fail(base.error());
  }
  OrderedJson body = OrderedJson::object();
  body["skinBase64"] = base64_encode(clean_png);
  body["skinModel"] = model;
  http::Request request;
  request.method = "PATCH";
  request.url = drasl_api_player_url(*base, player.uuid);
  request.headers = {{"Authorization", "Bearer " + api_token},
                     {"Content-Type", "application/json"}};
  request.body = body.dump();
  request.max_body_bytes = k_max_api_answer_bytes;
  return request;
}

// Sends the update and reads the player it answers with.
Result<DraslApiPlayer, std::string> send_skin_update(const http::Request& request) {
  const http::Answer answer = http::read(request);
  // A refusal is not an applied skin, whatever its body says or however long
  // it is.
  if (answer.refused()) {
    // Only a complete body is searched for a message. After a refusal with a cut or failed body,
    // the text carries the status alone.
    const std::string_view body = answer.outcome == http::Answer::Outcome::Complete
                                      ? std::string_view(answer.response.body)
                                      : std::string_view();
    return fail(update_failed(refusal_text(answer.response.status, body)));
  }
  if (answer.outcome == http::Answer::Outcome::TooLarge) {
    return fail(std::string(skin_text::k_update_answer_broken));
  }
  if (answer.outcome == http::Answer::Outcome::Failed) {
    return fail(update_failed(answer.error));
  }
  auto updated = parse_player_answer(answer.response.body);
  if (!updated) {
    return fail(std::string(skin_text::k_update_answer_broken));
  }
  return std::move(*updated);
}

}  // namespace

// Every failure becomes nullopt, so a missing picture never fails the command that asked for it.
// The URL comes from the server's answer and is requested only if is_drasl_skin_url accepts it for
// this API's base.
std::optional<std::string> fetch_skin_data_url(std::string_view auth_api,
                                               std::string_view skin_url) {
  auto base = drasl_base_url(auth_api);
  if (!base || !is_drasl_skin_url(*base, skin_url)) {
    return std::nullopt;
  }
  http::Request request;
  request.url = std::string(skin_url);
  // The same limit sanitize_skin_png applies, so no more is downloaded than it would accept.
  request.max_body_bytes = k_max_skin_png_bytes;
  auto response = http::send(request);
  if (!response || http::is_failure_status(response->status)) {
    return std::nullopt;
  }
  auto clean = sanitize_skin_png(response->body);
  if (!clean) {
    return std::nullopt;
  }
  return std::string(k_skin_data_url_prefix) + base64_encode(*clean);
}

// Being signed out or lacking an API token is a normal status here, not an error as in
// session_with_api_token. Both return before the configuration is read or the player is looked up.
CommandResult skin_status(App& app, const CommandCall&) {
  auto session = stored_session(app);
  if (!session) {
    return fail(session.error());
  }
  if (!*session) {
    return SkinStatus{}.to_json();
  }
  if (!(*session)->api_token) {
    SkinStatus status;
    status.requires_relogin = true;
    status.profile_name = (*session)->profile_name;
    return status.to_json();
  }
  auto config = service_config(app);
  if (!config) {
    return fail(config.error());
  }
  auto player = drasl_api_player(config->auth_api, **session);
  if (!player) {
    return fail(player.error());
  }
  return status_from_player(config->auth_api, *player).to_json();
}

// The model, session and picture are checked before the player lookup, so bad input never leads to
// an update request. The lookup must precede the update, as it supplies the uuid for the PATCH
// address.
CommandResult apply_skin(App& app, const CommandCall& call) {
  const std::string model = call.string("skinModel");
  if (model != "classic" && model != "slim") {
    return fail(std::string(skin_text::k_bad_model));
  }
  auto session = session_with_api_token(app);
  if (!session) {
    return fail(session.error());
  }
  auto clean = clean_picture_from_page(call.string("skinBase64"));
  if (!clean) {
    return fail(clean.error());
  }
  auto config = service_config(app);
  if (!config) {
    return fail(config.error());
  }
  auto player = drasl_api_player(config->auth_api, *session);
  if (!player) {
    return fail(player.error());
  }
  auto request = skin_update_request(config->auth_api, *player, *session->api_token, *clean, model);
  if (!request) {
    return fail(request.error());
  }
  auto updated = send_skin_update(*request);
  if (!updated) {
    return fail(updated.error());
  }
  // Built from the player in the update's answer, not the one looked up earlier, so the page sees
  // the skin as the server now reports it.
  return status_from_player(config->auth_api, *updated).to_json();
}

// The argument names must match the keys apply_skin passes to call.string.
void register_skin_commands(CommandRegistry& registry) {
  registry.add({"skin_status", CommandMode::Network, {}, skin_status});
  registry.add({"apply_skin",
                CommandMode::Network,
                {{"skinBase64", ArgType::String}, {"skinModel", ArgType::String}},
                apply_skin});
}

}  // namespace quilmora
