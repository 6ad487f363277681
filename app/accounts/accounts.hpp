#pragma once
// The player's Drasl account: sign-in, registration, sign-out and the account
// status. The Drasl API itself is reached through app/accounts/drasl_api.hpp.
//
// Every failure the page sees is a fixed Russian text: the text of a failed
// request is never shown, so a wrong password and an unreachable server read
// the same at sign-in. Input checks come before any request. Passwords and
// tokens never go into an error text or a log.
//
// The commands run one at a time on the network lane (beside the inline lane,
// so launching or listing errors never waits for Drasl). Each request has the
// time limits of a small answer (app/net/time_limits.hpp), and a limit that
// trips is a failed request with the command's fixed text. They share only
// the session store.

#include <optional>
#include <string>
#include <string_view>

#include "app/accounts/session_store.hpp"
#include "app/commands/app.hpp"
#include "app/commands/command_registry.hpp"
#include "core/result.hpp"
#include "core/strict_json.hpp"

namespace quilmora {

struct AccountStatus {
  bool authenticated = false;
  std::optional<std::string> profile_name;  // null when not signed in
  std::optional<std::string> profile_id;    // as stored; null when not signed in

  static AccountStatus signed_out() { return {}; }
  // {"authenticated", "profile_name", "profile_id"} in this order.
  OrderedJson to_json() const;
  bool operator==(const AccountStatus&) const = default;
};

namespace account_text {
inline constexpr std::string_view k_enter_credentials = "Введите имя пользователя и пароль";
inline constexpr std::string_view k_login_refused =
    "Drasl отклонил вход. Проверьте имя пользователя и пароль.";
// No answer, or a 5xx one: a later try may pass, unlike a refusal.
inline constexpr std::string_view k_login_unreachable =
    "Сервер Drasl недоступен. Попробуйте войти ещё раз позже";
inline constexpr std::string_view k_login_malformed = "Drasl вернул повреждённый ответ";
inline constexpr std::string_view k_login_incomplete = "Drasl вернул неполную сессию";
inline constexpr std::string_view k_bad_nickname =
    "Ник: 3–16 символов, только латинские буквы, цифры и _";
inline constexpr std::string_view k_bad_password = "Пароль должен содержать не менее 8 символов";
inline constexpr std::string_view k_password_mismatch = "Пароли не совпадают";
inline constexpr std::string_view k_registration_not_configured =
    "Адрес регистрации drasl не настроен";
inline constexpr std::string_view k_registration_unreachable =
    "Сервер регистрации drasl недоступен";
inline constexpr std::string_view k_invite_needed = "Нужен действующий код приглашения";
inline constexpr std::string_view k_nickname_taken = "Этот ник уже занят";
inline constexpr std::string_view k_password_refused =
    "Пароль не соответствует требованиям сервера";
inline constexpr std::string_view k_not_created =
    "Drasl не создал аккаунт. Проверьте ник и код приглашения";
}  // namespace account_text

// Signs in with the Yggdrasil endpoint, then (best effort) the Drasl API,
// stores the session and caches it.
Result<AccountStatus, std::string> sign_in(App& app, std::string_view username,
                                           std::string_view password);

// Creates the account through the web registration form, then signs in.
Result<AccountStatus, std::string> register_account(App& app, std::string_view player_name,
                                                    std::string_view password,
                                                    std::string_view password_confirmation,
                                                    std::string_view invite_code);

// Forgets the session locally; nothing is sent to the server.
Result<void, std::string> sign_out(App& app);

// The stored session, checked against the server when it can be; a session
// the server rejects is forgotten.
Result<AccountStatus, std::string> check_account_status(App& app);

// The commands.
CommandResult login_drasl(App& app, const CommandCall& call);
CommandResult register_drasl(App& app, const CommandCall& call);
CommandResult logout_drasl(App& app, const CommandCall& call);
CommandResult account_status(App& app, const CommandCall& call);

void register_account_commands(CommandRegistry& registry);

}  // namespace quilmora
