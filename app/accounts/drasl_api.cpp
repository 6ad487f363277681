/*
 * Trades a name and password for a Drasl API token, and uses such a token to find the session's
 * player in the account. Both requests derive the base address first, cap the size of the answer,
 * and judge the outcome before parsing the body. Fields are then read through a lenient
 * ObjectReader, and their values count only once its finish() has succeeded. The token travels
 * between the two in StoredSession, which the account sign-in fills.
 */
#include "app/accounts/drasl_api.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <utility>
#include <vector>

#include "app/accounts/service_config.hpp"
#include "core/url_policy.hpp"
#include "core/utf8_text.hpp"

namespace quilmora {
namespace {

// Body limits in bytes: 256 KiB for the sign-in answer and 512 KiB for the user answer, which
// carries a list of players.
constexpr std::uint64_t k_max_api_login_bytes = 262'144;
constexpr std::uint64_t k_max_api_user_bytes = 524'288;

}  // namespace

using namespace account_text;

std::optional<std::string> compact_json(const OrderedJson& body) {
  try {
    // dump() throws on a string that is not UTF-8; the catch turns that into an empty result, so
    // callers need no exception handling.
    return body.dump();
  } catch (const OrderedJson::exception&) {
    return std::nullopt;
  }
}

http::Request json_post(std::string url, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  return request;
}

std::optional<Json> parse_answer(std::string_view body) {
  auto value = parse_server_json(body);
  if (!value) {
    return std::nullopt;
  }
  return std::move(*value);
}

// Read errors stay in the reader, so the returned player may be partly filled. Use it only after
// finish() has succeeded.
DraslApiPlayer read_drasl_player(ObjectReader& reader) {
  DraslApiPlayer player;
  reader.read("uuid", player.uuid);
  reader.read("name", player.name);
  reader.read_optional("skinModel", player.skin_model);
  reader.read_optional("skinUrl", player.skin_url);
  return player;
}

std::string normalize_profile_id(std::string_view id) {
  std::string without_dashes;
  without_dashes.reserve(id.size());
  for (const char c : id) {
    // The dash is a single byte that never occurs inside a multi-byte UTF-8 character, so dropping
    // it bytewise keeps the text valid.
    if (c != '-') {
      without_dashes.push_back(c);
    }
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(without_dashes);
  // The root locale makes the result independent of the user's language; Turkish rules would map
  // "I" to a dotless i and break the match. "AB-1I" becomes "ab1i".
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

Result<std::string, std::string> login_drasl_api(std::string_view auth_api,
                                                 std::string_view username,
                                                 std::string_view password) {
  // The address is not checked against the URL rule here; sign_in passes one that already went
  // through it.
  auto base = drasl_base_url(auth_api);
  if (!base) {
    return fail(base.error());
  }
  OrderedJson body = OrderedJson::object();
  body["password"] = password;
  body["username"] = username;
  auto text = compact_json(body);
  if (!text) {
    return fail(std::string("the name or password is not UTF-8"));
  }
  http::Request request = json_post(drasl_api_login_url(*base), std::move(*text));
  request.max_body_bytes = k_max_api_login_bytes;
  const http::Answer response = http::read(request);
  // Tested before the outcome, so a refusal is reported by its status even when its body could not
  // be read in full.
  if (response.refused()) {
    return fail("API sign-in refused with status " + std::to_string(response.response.status));
  }
  if (response.outcome != http::Answer::Outcome::Complete) {
    return fail("API sign-in request failed: " + response.error);
  }
  auto answer = parse_answer(response.response.body);
  if (!answer) {
    return fail(std::string("API sign-in answer is not JSON"));
  }
  std::string api_token;
  ObjectReader reader = ObjectReader::lenient(*answer);
  reader.read("apiToken", api_token);
  if (auto done = reader.finish(); !done) {
    return fail("API sign-in answer: " + done.error());
  }
  // Trimming serves only this test for a blank token; the token itself is returned exactly as
  // received.
  if (trim_white_space(api_token).empty()) {
    return fail(std::string("API sign-in answer has an empty token"));
  }
  return api_token;
}

Result<DraslApiPlayer, std::string> drasl_api_player(std::string_view auth_api,
                                                     const StoredSession& session) {
  // A normal state, not a corrupt session: sign_in stores the session without an API token when
  // the API sign-in fails.
  if (!session.api_token) {
    return fail(std::string(k_sign_in_again));
  }
  // The API token goes only where sign-in itself may go: the address must
  // pass the endpoint rule, and the normalised address is the one used.
  auto checked = checked_request_url(auth_api);
  if (!checked) {
    return fail(checked.error().display());
  }
  auto base = drasl_base_url(*checked);
  if (!base) {
    return fail(std::string(k_drasl_api_not_configured));
  }
  http::Request request;
  request.url = drasl_api_user_url(*base);
  request.headers.push_back({"Authorization", "Bearer " + *session.api_token});
  request.max_body_bytes = k_max_api_user_bytes;
  const http::Answer answer = http::read(request);
  // A refusal is a failed request however long its page; only an accepted
  // answer can be too large to read.
  if (answer.refused() || answer.outcome == http::Answer::Outcome::Failed) {
    return fail(std::string(k_player_unavailable));
  }
  if (answer.outcome == http::Answer::Outcome::TooLarge) {
    return fail(std::string(k_player_malformed));
  }
  auto parsed = parse_answer(answer.response.body);
  if (!parsed) {
    return fail(std::string(k_player_malformed));
  }
  std::vector<DraslApiPlayer> players;
  ObjectReader reader = ObjectReader::lenient(*parsed);
  reader.read_array("players",
                    [&](ObjectReader& item) { players.push_back(read_drasl_player(item)); });
  if (!reader.finish()) {
    return fail(std::string(k_player_malformed));
  }
  // Both sides are normalised, since the stored id and the listed uuid may differ in dashes or
  // case. The wanted id stays the same for the whole loop, so it is computed once.
  const std::string wanted = normalize_profile_id(session.profile_id);
  for (DraslApiPlayer& player : players) {
    if (normalize_profile_id(player.uuid) == wanted) {
      // The first match wins. The list is local and dropped on return, so the player can be moved
      // out of it.
      return std::move(player);
    }
  }
  return fail(std::string(k_player_not_found));
}

}  // namespace quilmora
