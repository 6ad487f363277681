#pragma once
// The signed-in player's skin on the Drasl server: reading it for the page's
// workshop and replacing it. Pictures are cleaned by sanitize_skin_png in both
// directions, and fetched only from the configured Drasl server.
//
// Both commands run on the network lane (beside the inline lane) and make at
// most three requests, each under the time limits of a small answer
// (app/net/time_limits.hpp). Nothing is kept between calls.

#include <optional>
#include <string>
#include <string_view>

#include "app/commands/command_registry.hpp"

namespace quilmora {

inline constexpr std::string_view k_skin_data_url_prefix = "data:image/png;base64,";

namespace skin_text {
inline constexpr std::string_view k_bad_model = "Модель скина должна быть classic или slim";
inline constexpr std::string_view k_signed_out = "Сначала войдите в аккаунт Drasl";
inline constexpr std::string_view k_sign_in_again = "Для управления скином выйдите и войдите снова";
inline constexpr std::string_view k_base64_too_large = "PNG скина слишком большой";
inline constexpr std::string_view k_not_base64 = "Скин передан не в формате base64 PNG";
inline constexpr std::string_view k_update_failed = "Drasl не применил скин:";
inline constexpr std::string_view k_update_answer_broken =
    "Drasl применил скин, но вернул повреждённый ответ";
}  // namespace skin_text

// "data:image/png;base64,..." of the cleaned picture at `skin_url`, or none
// when it lies outside the configured server, cannot be fetched, is larger
// than 1 MiB or is not a skin. Sends no credentials. Never fails loudly.
std::optional<std::string> fetch_skin_data_url(std::string_view auth_api,
                                               std::string_view skin_url);

CommandResult skin_status(App& app, const CommandCall& call);
CommandResult apply_skin(App& app, const CommandCall& call);

void register_skin_commands(CommandRegistry& registry);

}  // namespace quilmora
