#pragma once
// The service configuration shipped beside the application
// (resources/service-config.json) and every Drasl address derived from it.
//
// The file is read anew on every call: nothing is cached, so a replaced file
// takes effect at the next account, skin or launch operation. Addresses are
// built by plain concatenation; no slash is added or removed and nothing is
// encoded, so a server mounted under a path prefix keeps its prefix.
//
// Thread-safe: no shared state.

#include <string>
#include <string_view>

#include "app/commands/app.hpp"
#include "core/result.hpp"

namespace quilmora {

struct ServiceConfig {
  // The Drasl server's authlib-injector API root: its base address followed
  // by "/authlib-injector".
  std::string auth_api;
  // The main build's game server: a host, optionally ":" and a port.
  std::string server_address;

  bool operator==(const ServiceConfig&) const = default;
};

inline constexpr std::string_view k_service_config_file = "service-config.json";
inline constexpr std::string_view k_authlib_injector_suffix = "/authlib-injector";
inline constexpr std::string_view k_drasl_api_not_configured = "Адрес API Drasl не настроен";

// Reads service-config.json from the application's resource folder. Both
// values are returned as written (not trimmed, not checked). Fails with
// "Конфигурация сервиса не найдена: <system text>" when the file cannot be
// read and "Конфигурация сервиса повреждена: <reader text>" when it is not an
// object of exactly the two string keys.
Result<ServiceConfig, std::string> service_config(const App& app);

// The same, from the file's text.
Result<ServiceConfig, std::string> parse_service_config(std::string_view text);

// `auth_api` without its exact, case-sensitive "/authlib-injector" ending (a
// prefix of `auth_api`, possibly empty), or "Адрес API Drasl не настроен".
Result<std::string, std::string> drasl_base_url(std::string_view auth_api);

// Yggdrasil addresses, built from the whole `auth_api`.
std::string yggdrasil_authenticate_url(std::string_view auth_api);
std::string yggdrasil_validate_url(std::string_view auth_api);

// Drasl JSON API and web addresses, built from the base address.
std::string drasl_api_login_url(std::string_view base);
std::string drasl_api_user_url(std::string_view base);
std::string drasl_api_player_url(std::string_view base, std::string_view player_uuid);
std::string drasl_web_register_url(std::string_view base);
std::string drasl_web_registration_page_url(std::string_view base);

// Whether a skin address given by the server may be fetched: only when it
// lies under the base address (starts with base + "/").
bool is_drasl_skin_url(std::string_view base, std::string_view skin_url);

}  // namespace quilmora
