/*
 * Loads the service configuration from the resource folder and builds request addresses by
 * appending fixed paths. The Yggdrasil builders take the whole auth_api, while the API and web
 * builders take the base that drasl_base_url cuts out of it; swapping the two gives a wrong path.
 */
#include "app/accounts/service_config.hpp"

#include "core/file_bytes.hpp"
#include "core/strict_json.hpp"

namespace quilmora {

namespace {

constexpr std::string_view k_not_found_prefix = "Конфигурация сервиса не найдена: ";
constexpr std::string_view k_corrupt_prefix = "Конфигурация сервиса повреждена: ";

}  // namespace

Result<ServiceConfig, std::string> parse_service_config(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) {
    return fail(std::string(k_corrupt_prefix) + parsed.error());
  }
  ServiceConfig config;
  // Not lenient, unlike the readers for server answers: a key other than the two read below makes
  // finish() fail.
  ObjectReader reader(*parsed);
  reader.read("auth_api", config.auth_api);
  reader.read("server_address", config.server_address);
  if (auto done = reader.finish(); !done) {
    return fail(std::string(k_corrupt_prefix) + done.error());
  }
  return config;
}

Result<ServiceConfig, std::string> service_config(const App& app) {
  const auto resources = app.resource_dir();
  if (!resources) {
    return fail(resources.error());
  }
  auto text = read_file_bytes(*resources / k_service_config_file, k_small_file_limit);
  if (!text) {
    return fail(std::string(k_not_found_prefix) + text.error().system_text());
  }
  return parse_service_config(*text);
}

Result<std::string, std::string> drasl_base_url(std::string_view auth_api) {
  // The match is exact, so an address with a slash after the suffix is refused too.
  if (!auth_api.ends_with(k_authlib_injector_suffix)) {
    return fail(std::string(k_drasl_api_not_configured));
  }
  // The suffix has 17 characters, so an address of 40 keeps its first 23. An address that is only
  // the suffix gives an empty base.
  return std::string(auth_api.substr(0, auth_api.size() - k_authlib_injector_suffix.size()));
}

std::string yggdrasil_authenticate_url(std::string_view auth_api) {
  return std::string(auth_api) + "/authserver/authenticate";
}

std::string yggdrasil_validate_url(std::string_view auth_api) {
  return std::string(auth_api) + "/authserver/validate";
}

std::string drasl_api_login_url(std::string_view base) {
  return std::string(base) + "/drasl/api/v2/login";
}

std::string drasl_api_user_url(std::string_view base) {
  return std::string(base) + "/drasl/api/v2/user";
}

std::string drasl_api_player_url(std::string_view base, std::string_view player_uuid) {
  return std::string(base) + "/drasl/api/v2/players/" + std::string(player_uuid);
}

std::string drasl_web_register_url(std::string_view base) {
  return std::string(base) + "/web/register";
}

std::string drasl_web_registration_page_url(std::string_view base) {
  return std::string(base) + "/web/registration";
}

bool is_drasl_skin_url(std::string_view base, std::string_view skin_url) {
  // The size test comes first so that the index below stays in range. The slash test stops a
  // longer name from passing: with base "host/x", "host/x/a.png" is accepted, but "host/xy/a.png"
  // and "host/x" itself are not.
  return skin_url.size() > base.size() && skin_url.starts_with(base) &&
         skin_url[base.size()] == '/';
}

}  // namespace quilmora
