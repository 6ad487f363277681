#pragma once
// The Drasl API client: the API sign-in that yields the API token, and the
// lookup of the signed-in player (which the skin commands use), plus the JSON
// request helpers every Drasl call of the accounts shares.
//
// Each request has the time limits of a small answer (app/net/time_limits.hpp).
// Tokens never go into an error text. Any thread.

#include <optional>
#include <string>
#include <string_view>

#include "app/accounts/session_store.hpp"
#include "app/net/http_client.hpp"
#include "core/result.hpp"
#include "core/strict_json.hpp"

namespace quilmora {

namespace account_text {
inline constexpr std::string_view k_sign_in_again = "Для управления скином выйдите и войдите снова";
inline constexpr std::string_view k_player_unavailable = "Не удалось получить профиль скина Drasl";
inline constexpr std::string_view k_player_malformed =
    "API профиля Drasl вернул повреждённый ответ";
inline constexpr std::string_view k_player_not_found = "Игровой профиль не найден в аккаунте Drasl";
}  // namespace account_text

// One player of the signed-in account, as the Drasl API lists it.
struct DraslApiPlayer {
  std::string uuid;
  std::string name;
  std::optional<std::string> skin_model;  // "classic" or "slim"; may be absent
  std::optional<std::string> skin_url;

  bool operator==(const DraslApiPlayer&) const = default;
};

// Reads one player object of a Drasl API answer: `uuid` and `name` required,
// `skinModel` and `skinUrl` a string, null or absent; other keys ignored when
// `reader` is lenient. A missing or mistyped key is reported by
// `reader.finish()`.
DraslApiPlayer read_drasl_player(ObjectReader& reader);

// `id` without "-" and fully lower-cased (Unicode case mapping), so that a
// dashed upper-case profile id matches a plain lower-case player uuid.
std::string normalize_profile_id(std::string_view id);

// The Drasl API token for `username`, or a reason (for tests; never shown).
Result<std::string, std::string> login_drasl_api(std::string_view auth_api,
                                                 std::string_view username,
                                                 std::string_view password);

// The player of the signed-in account whose uuid matches the session's
// profile id.
Result<DraslApiPlayer, std::string> drasl_api_player(std::string_view auth_api,
                                                     const StoredSession& session);

// JSON text of a request body; nullopt when a string is not UTF-8 (only
// possible for callers that bypass the page, whose strings are UTF-8).
std::optional<std::string> compact_json(const OrderedJson& body);

// A POST of the JSON text `body` to `url`.
http::Request json_post(std::string url, std::string body);

// Parses a server's answer; other keys than those read are ignored. Nesting
// is bounded, so an answer cannot exhaust the stack.
std::optional<Json> parse_answer(std::string_view body);

}  // namespace quilmora
