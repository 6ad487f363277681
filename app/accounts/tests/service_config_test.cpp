/*
 * Checks the way from the service configuration file to the addresses built from it.
 * service_config reads the file from the resource folder, and parse_service_config accepts or
 * refuses its text. drasl_base_url cuts the fixed ending off auth_api, and the address functions
 * append their paths either to the whole auth_api or to that base. Failures come back as error
 * results whose text is compared, so a reworded message breaks these tests. The last test sends
 * the file from the source tree through the same parsing and base address steps.
 */
#include "app/accounts/service_config.hpp"

#include <gtest/gtest.h>

#include "core/url_policy.hpp"
#include "tests/support/account_env.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora {
namespace {

using testing::AccountEnv;

constexpr std::string_view k_corrupt = "Конфигурация сервиса повреждена: ";

TEST(ServiceConfigTest, ReadsBothValuesAsWritten) {
  AccountEnv env;
  // The spaces inside auth_api must survive, an empty server_address is allowed, and whitespace
  // after the closing brace does not count as trailing text.
  env.write_config_text(
      "{\"auth_api\": \" https://auth.example/authlib-injector \",\n"
      " \"server_address\": \"\"}\n\t ");
  auto config = service_config(env.app());
  ASSERT_OK(config);
  EXPECT_EQ(config->auth_api, " https://auth.example/authlib-injector ");
  EXPECT_EQ(config->server_address, "");
}

TEST(ServiceConfigTest, FileThatCannotBeReadNamesTheSystemError) {
  AccountEnv env;
  EXPECT_ERROR_TEXT(service_config(env.app()),
                    "Конфигурация сервиса не найдена: No such file or directory");
  // A directory under the file's name exists but cannot be read as a file, so the same prefix
  // carries another system error. It has to be removed again before a file can take that name.
  std::filesystem::create_directories(env.resource_dir() / "service-config.json");
  EXPECT_ERROR_TEXT(service_config(env.app()), "Конфигурация сервиса не найдена: Is a directory");
  // Far beyond two short strings: refused before it is read into memory.
  std::filesystem::remove(env.resource_dir() / "service-config.json");
  env.write_config("https://auth.example/authlib-injector" + std::string(2 * 1024 * 1024, 'x'));
  EXPECT_ERROR_TEXT(service_config(env.app()), "Конфигурация сервиса не найдена: File too large");
}

TEST(ServiceConfigTest, UnknownResourceFolderGivesTheShellsText) {
  AccountEnv env;
  env.write_config("https://auth.example/authlib-injector");
  // The file is written first, so the folder lookup is the only step left to fail. Its text must
  // arrive without the prefix used for an unreadable file.
  env.platform().fail_resource_dir("could not find the application's resources: gone");
  EXPECT_ERROR_TEXT(service_config(env.app()), "could not find the application's resources: gone");
}

// Every way a file can fail the strict reading; the reader's own text follows
// the fixed prefix.
TEST(ServiceConfigTest, RefusesAnythingButExactlyTwoStrings) {
  struct Case {
    const char* name;
    const char* text;
    const char* reader_text_part;
  };
  // The number 25565 is not converted to text, and null does not pass for an empty string. A
  // repeated key is an error; the later value does not win.
  const Case cases[] = {
      {"third key",
       R"({"auth_api":"https://a.example/authlib-injector","server_address":"s","skins":"x"})",
       "skins"},
      {"duplicate key",
       R"({"auth_api":"https://a.example/authlib-injector","auth_api":"y","server_address":"s"})",
       "duplicate key `auth_api`"},
      {"missing key", R"({"auth_api":"https://a.example/authlib-injector"})", "server_address"},
      {"number", R"({"auth_api":"https://a.example/authlib-injector","server_address":25565})",
       "server_address"},
      {"null", R"({"auth_api":null,"server_address":"s"})", "auth_api"},
      {"not an object", R"(["https://a.example/authlib-injector","s"])", "object"},
      {"trailing text", R"({"auth_api":"a","server_address":"s"} x)", "parse"},
      {"empty file", "", "parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parse_service_config(c.text);
    // The error may be read only when there is no value, so a case that parses by mistake ends the
    // whole test here.
    ASSERT_FALSE(config.has_value());
    EXPECT_TRUE(config.error().starts_with(k_corrupt)) << config.error();
    EXPECT_NE(config.error().find(c.reader_text_part), std::string::npos) << config.error();
  }
}

TEST(ServiceConfigTest, BaseAddressNeedsTheExactEnding) {
  struct Case {
    const char* auth_api;
    // An empty string is a successful result, so refusal needs a marker of its own.
    const char* base;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://auth.example/authlib-injector", "https://auth.example"},
      {"https://example.org/drasl/authlib-injector", "https://example.org/drasl"},
      {"/authlib-injector", ""},
      {"https://auth.example/authlib-injector/", nullptr},
      {"https://auth.example/Authlib-Injector", nullptr},
      {"https://auth.example/api", nullptr},
      {"authlib-injector", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth_api);
    auto base = drasl_base_url(c.auth_api);
    if (c.base == nullptr) {
      EXPECT_ERROR_TEXT(base, "Адрес API Drasl не настроен");
    } else {
      ASSERT_OK(base);
      EXPECT_EQ(*base, c.base);
    }
  }
}

TEST(ServiceConfigTest, AddressesAreJoinedAsText) {
  const std::string auth_api = "https://example.org/drasl/authlib-injector";
  auto base = drasl_base_url(auth_api);
  ASSERT_OK(base);
  EXPECT_EQ(yggdrasil_authenticate_url(auth_api),
            "https://example.org/drasl/authlib-injector/authserver/authenticate");
  EXPECT_EQ(yggdrasil_validate_url(auth_api),
            "https://example.org/drasl/authlib-injector/authserver/validate");
  // The doubled "drasl" is right: the first belongs to the path of the base, the second to the API
  // route appended to it.
  EXPECT_EQ(drasl_api_login_url(*base), "https://example.org/drasl/drasl/api/v2/login");
  EXPECT_EQ(drasl_api_user_url(*base), "https://example.org/drasl/drasl/api/v2/user");
  EXPECT_EQ(drasl_api_player_url(*base, "0f3c-AB"),
            "https://example.org/drasl/drasl/api/v2/players/0f3c-AB");
  EXPECT_EQ(drasl_web_register_url(*base), "https://example.org/drasl/web/register");
  EXPECT_EQ(drasl_web_registration_page_url(*base), "https://example.org/drasl/web/registration");
}

TEST(ServiceConfigTest, SkinAddressMustLieUnderTheBase) {
  const std::string base = "https://example.org/drasl";
  EXPECT_TRUE(is_drasl_skin_url(base, "https://example.org/drasl/web/texture/skin/ab.png"));
  EXPECT_FALSE(is_drasl_skin_url(base, "https://example.org/drasl"));
  // This address and the next begin with the same characters as the base, so a bare prefix
  // comparison would accept them. The base must be followed by a slash.
  EXPECT_FALSE(is_drasl_skin_url(base, "https://example.org/drasl.evil.example/x.png"));
  EXPECT_FALSE(is_drasl_skin_url(base, "https://example.org/draslx/web/texture/skin/ab.png"));
  EXPECT_FALSE(is_drasl_skin_url(base, "https://cdn.example/web/texture/skin/ab.png"));
}

// The shipped file holds placeholders under the reserved .example domain that
// a deployment replaces; they must still form a usable configuration.
TEST(ServiceConfigTest, ShippedConfigurationIsUsable) {
  const std::string text =
      testing::read_file(testing::source_dir() / "resources" / "service-config.json");
  auto config = parse_service_config(text);
  ASSERT_OK(config);
  EXPECT_OK(drasl_base_url(config->auth_api));
  EXPECT_OK(validate_update_url(config->auth_api));
  // The slash is part of this search because a path follows the host in auth_api. server_address
  // need not have a path, so the next check looks for the domain alone.
  EXPECT_NE(config->auth_api.find(".example/"), std::string::npos);
  EXPECT_TRUE(config->server_address.find(".example") != std::string::npos);
}

}  // namespace
}  // namespace quilmora
